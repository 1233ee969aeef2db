#!/usr/bin/env node
// Stands in for the program under scripts/start.sh: notes its start, and on TERM, INT
// or HUP whether the scan service it was pointed at still answers, then ends with
// status 0, as the program's exit hook does. With STANDIN_EXIT it ends by itself.
import { appendFileSync } from 'node:fs';
import net from 'node:net';

const note = (line) => appendFileSync(process.env.STANDIN_LOG, `${line}\n`);
const service = new URL(process.env.QOB_API_URL);
const serviceAnswers = () =>
  new Promise((resolve) => {
    const socket = net.connect(Number(service.port), service.hostname);
    socket.on('connect', () => {
      socket.destroy();
      resolve('up');
    });
    socket.on('error', () => resolve('down'));
  });

for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, async () => {
    note(`${signal} service ${await serviceAnswers()}`);
    process.exit(0);
  });
}
note(`started ${process.pid}`);
if (process.env.STANDIN_EXIT) process.exit(Number(process.env.STANDIN_EXIT));
setInterval(() => {}, 60_000);
