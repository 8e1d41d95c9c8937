// Waiting for a state in end-to-end tests: polls until `fn` answers
// something truthy, else fails naming what never came and the last answer.
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(fn, what, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last) return last;
    await sleep(100);
  }
  throw new Error('never: ' + what + ' (last ' + JSON.stringify(last) + ')');
}
