// The outside language-model peer: the mock-llm package (an OpenAI-compatible
// chat and model-list server) run in this process on a free loopback port.
// Its rules answer only the exact requests the page is meant to send: the
// chat body with the bearer key, max_tokens 1024 and a system message
// followed by a user message; the model list with the bearer key. Anything
// else falls through to the package's own 404.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

export const PEER_MODELS = ['peer-model-a', 'peer-model-b', 'peer-model-c'];
export const PEER_SUFFIX = ' · 已润色';

export function peerRules(key) {
  const auth = "headers.authorization == 'Bearer " + key + "'";
  return {
    rules: [
      {
        path: '^/v1/chat/completions$',
        method: 'POST',
        match: auth + ' && body.max_tokens == `1024` && length(body.messages) == `2`'
          + " && body.messages[0].role == 'system' && body.messages[1].role == 'user'",
        response: {
          status: 200,
          content: '{"id":"chatcmpl-peer","object":"chat.completion","model":"{{jmes request body.model}}",'
            + '"choices":[{"index":0,"message":{"role":"assistant","content":"{{jmes request body.messages[1].content}}' + PEER_SUFFIX + '"},"finish_reason":"stop"}]}',
        },
      },
      {
        path: '^/v1/models$',
        method: 'GET',
        match: auth,
        response: {
          status: 200,
          content: JSON.stringify({ object: 'list', data: PEER_MODELS.map((id) => ({ id, object: 'model' })) }),
        },
      },
    ],
  };
}

// startMockLlm({key}) → {url (base address ending in /v1), port, close()}
export async function startMockLlm({ key, host = '127.0.0.1' } = {}) {
  const { createServer } = require('@dwmkerr/mock-llm/dist/server.js');
  const quiet = console.log;
  console.log = () => {}; // the package logs every request
  let server;
  try {
    const app = createServer(peerRules(key), host, 0);
    server = await new Promise((resolve, reject) => {
      const s = app.listen(0, host, () => resolve(s));
      s.on('error', reject);
    });
  } finally { console.log = quiet; }
  const port = server.address().port;
  return {
    port, url: 'http://' + host + ':' + port + '/v1',
    close: () => new Promise((resolve) => { server.closeAllConnections?.(); server.close(() => resolve()); }),
  };
}
