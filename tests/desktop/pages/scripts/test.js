// Test page script: exercises the bridge and reports every outcome to the harness.
const page = document.documentElement.dataset.page;
const report = (step, data = {}) => window.qvn.invoke('report', { page, step, ...data });
const outcome = (promise) =>
  promise.then(
    (value) => ({ ok: true, value }),
    (error) => ({ ok: false, type: typeof error, value: error }),
  );

const run = async () => {
  const styled = document.getElementById('styled');
  await report('loaded', { inlineRan: window.inlineRan === true, styledWidth: styled.offsetWidth });
  await report('app_info', await outcome(window.qvn.invoke('app_info')));
  await report('echo', await outcome(window.qvn.invoke('echo', { list: [1, 'two', null], text: 'é "q"' })));
  await report('fail', await outcome(window.qvn.invoke('fail')));
  await report('unknown', await outcome(window.qvn.invoke('no_such_command')));
  await report('bad_args', await outcome(window.qvn.invoke('set_preference', { key: 'autoUpdate', value: 'yes' })));

  const listening = await outcome(
    window.qvn.listen('qvn://test', (e) => { report('event', { event: e.event, payload: e.payload }); }),
  );
  await report('listen', { ok: listening.ok, type: listening.type, value: listening.ok ? null : listening.value });
  if (listening.ok) {
    await window.qvn.listen('qvn://leave', () => {
      const opened = window.open('https://example.invalid/popup');
      location.href = 'https://example.invalid/';
      setTimeout(() => report('after_leaving', { href: location.href, opened: opened !== null }), 800);
    });
  }

  if (page === 'prompt') {
    await report('drag', await outcome(window.qvn.window.startDragging()));
    await report('query', await outcome(window.qvn.window.isMaximized()));
    await report('minimize', await outcome(window.qvn.window.minimize()));
    await report('close', await outcome(window.qvn.window.close()));
  }
  if (page === 'details') {
    await report('minimize', await outcome(window.qvn.window.minimize()));
    await report('hide', await outcome(window.qvn.window.hide()));
  }
  document.getElementById('status').textContent = `module script ran in ${page}`;
  await report('done');
};

run();
