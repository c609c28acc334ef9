// The event channel (/ws): keeps one connection open, reconnects when it drops, and catches up by
// the events' sequence numbers, so the page never misses a job's outcome.
//
// On every (re)connection: wait for the echo of "." (from then on every event reaches us), keep the
// events that arrive meanwhile, ask onSync for a fresh picture (it answers with the `seq` that
// picture reflects), then apply only the kept and later events with a larger seq. A gap in the
// numbers while connected means events were lost: sync again.
//
// The page asks for the batched form of the extended channel (kivo.v2.batch): a stream of events
// comes as a few messages, each an array of events in order, rather than one message per event,
// which is what costs a browser most. A message holding one event alone is taken as well.

const PROTOCOL = 'kivo.v2.batch';
const KEEP_ALIVE_MS = 20000;
const RETRY_MIN_MS = 250;
const RETRY_MAX_MS = 4000;

export class EventChannel {
  // onSync(): Promise<seq>; onEvents(events), in order, those of one message together;
  // onStatus('connecting' | 'live' | 'lost', detail)
  constructor({ onSync, onEvents, onStatus }) {
    Object.assign(this, { onSync, onEvents, onStatus });
    this.retryMs = RETRY_MIN_MS;
    this.lastSeq = 0;
  }

  start() {
    this.connect();
  }

  connect() {
    this.onStatus('connecting');
    // The extended events too (withdrawals, restores, other windows' changes, batches).
    const socket = new WebSocket(`ws://${location.host}/ws`, PROTOCOL);
    const link = { pending: [], synced: false, syncing: false };
    let keepAlive = 0;
    this.socket = socket;

    socket.onopen = () => socket.send('.');
    socket.onmessage = ({ data }) => {
      if (data === '.') {
        if (!link.synced && !link.syncing) this.sync(link);
        return;
      }
      const parsed = JSON.parse(data);
      const events = Array.isArray(parsed) ? parsed : [parsed];
      if (link.synced) this.apply(events);
      else link.pending.push(...events);
    };
    socket.onclose = () => {
      clearInterval(keepAlive);
      if (this.socket !== socket) return;
      this.onStatus('lost', this.retryMs);
      setTimeout(() => this.connect(), this.retryMs);
      this.retryMs = Math.min(this.retryMs * 2, RETRY_MAX_MS);
    };
    keepAlive = setInterval(() => socket.readyState === WebSocket.OPEN && socket.send('.'), KEEP_ALIVE_MS);
  }

  async sync(link) {
    link.syncing = true;
    try {
      const seq = await this.onSync();
      this.lastSeq = seq;
      link.synced = true;
      this.apply(link.pending.splice(0).filter((event) => event.seq > seq));
      this.retryMs = RETRY_MIN_MS;
      this.onStatus('live');
    } catch {
      this.socket.close();
    } finally {
      link.syncing = false;
    }
  }

  // The events in order up to the first gap, which means lost ones.
  apply(events) {
    let next = 0;
    while (next < events.length && events[next].seq === this.lastSeq + 1) this.lastSeq = events[next++].seq;
    if (next > 0) this.onEvents(next === events.length ? events : events.slice(0, next));
    if (next < events.length) this.resync();
  }

  // Missed events (or a new server process): the events themselves are gone, the states are not.
  resync() {
    this.socket.close();
  }
}
