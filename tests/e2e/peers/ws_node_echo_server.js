// Echo server on node ws: prints "PORT n", echoes every message with its type; a text
// message "close-me:CODE:REASON" makes it close with that code and reason.
const { WebSocketServer } = require('ws');

const compress = process.argv.includes('--compress');
const portArg = process.argv.indexOf('--port');
const wss = new WebSocketServer({
  host: '127.0.0.1',
  port: portArg > 0 ? Number(process.argv[portArg + 1]) : 0,
  perMessageDeflate: compress ? { serverNoContextTakeover: true, clientNoContextTakeover: true, threshold: 0 } : false,
});
wss.on('listening', () => console.log(`PORT ${wss.address().port}`));
wss.on('connection', (ws) => {
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const s = data.toString();
      if (s.startsWith('close-me:')) {
        const [, code, ...reason] = s.split(':');
        ws.close(Number(code), reason.join(':'));
        return;
      }
    }
    ws.send(data, { binary: isBinary });
  });
});
process.on('SIGTERM', () => process.exit(0));
