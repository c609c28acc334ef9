// The event channel (/ws): keeps one connection open, reconnects when it drops, and catches up by
// the events' sequence numbers, so the page never misses a job's outcome.
//
// On every (re)connection: wait for the echo of "." (from then on every event reaches us), keep the
// events that arrive meanwhile, ask onSync for a fresh picture (it answers with the `seq` that
// picture reflects), then apply only the kept and later events with a larger seq. A gap in the
// numbers while connected means events were lost: sync again.

const PROTOCOL = 'kivo.v2';
const KEEP_ALIVE_MS = 20000;
const RETRY_MIN_MS = 250;
const RETRY_MAX_MS = 4000;

export class EventChannel {
  // onSync(): Promise<seq>; onEvent(message); onStatus('connecting' | 'live' | 'lost', detail)
  constructor({ onSync, onEvent, onStatus }) {
    Object.assign(this, { onSync, onEvent, onStatus });
    this.retryMs = RETRY_MIN_MS;
    this.lastSeq = 0;
  }

  start() {
    this.connect();
  }

  connect() {
    this.onStatus('connecting');
    // kivo.v2: the extended events too (withdrawals, restores, other windows' changes, batches).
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
      const message = JSON.parse(data);
      if (link.synced) this.apply(message);
      else link.pending.push(message);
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
      for (const message of link.pending.splice(0)) if (message.seq > seq) this.apply(message);
      this.retryMs = RETRY_MIN_MS;
      this.onStatus('live');
    } catch {
      this.socket.close();
    } finally {
      link.syncing = false;
    }
  }

  apply(message) {
    if (message.seq !== this.lastSeq + 1) return this.resync();
    this.lastSeq = message.seq;
    this.onEvent(message);
  }

  // Missed events (or a new server process): the events themselves are gone, the states are not.
  resync() {
    this.socket.close();
  }
}
