// Fills the page's identity fields from app_info and matches the frame's corners to the
// window's.
const fill = (info) => {
  for (const element of document.querySelectorAll('[data-bind]')) {
    const value = info[element.dataset.bind];
    if (value !== undefined) element.textContent = String(value);
  }
  document.documentElement.style.setProperty('--r-window', `${info.cornerRadius}px`);
  document.documentElement.dataset.ready = 'main';
};

window.qvn.invoke('app_info').then(fill, (error) => {
  document.documentElement.dataset.error = String(error);
});
