// A question the page asks before an action that cannot be undone; resolves to true on "yes".

export function confirmAction(dialog, { title, text, action, danger = true }) {
  dialog.querySelector('.confirm-title').textContent = title;
  dialog.querySelector('.confirm-text').textContent = text;
  dialog.querySelector('.confirm-yes').textContent = action;
  dialog.querySelector('.confirm-yes').classList.toggle('danger', danger);
  dialog.querySelector('.confirm-yes').classList.toggle('primary', !danger);
  dialog.returnValue = '';
  dialog.showModal();
  dialog.querySelector('.confirm-no').focus();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'yes'), { once: true });
  });
}
