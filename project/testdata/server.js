// A project's dev server for the runtime tests: listens on --port=N,
// keeps a helper process in its group, and can print ticks.
const http = require('http');
const { spawn } = require('child_process');
const arg = (name) => (process.argv.find((a) => a.startsWith(`--${name}=`)) || '').split('=')[1];
const port = Number(arg('port'));
const helper = spawn('sleep', ['600'], { stdio: 'ignore' });
http.createServer((req, res) => res.end('ok')).listen(port, '127.0.0.1', () => {
  console.log(`listening on ${port}, helper ${helper.pid}`);
  let ticks = Number(arg('ticks') || 0);
  let n = 0;
  const timer = setInterval(() => {
    if (++n > ticks) return clearInterval(timer);
    console.log(`tick ${n}`);
  }, 100);
});
