// A stand-in for the page's Worker in unit tests: runs a worker's source in
// this thread, with `self` its own, and delivers messages a task later each
// way, as a worker would. Installed with installInlineWorker(source), which
// answers a function that puts the previous Worker back.
export function installInlineWorker(source) {
  const before = globalThis.Worker;
  class InlineWorker {
    constructor() {
      const outer = this;
      const self = { onmessage: null, postMessage(data) { setTimeout(() => outer.onmessage && outer.onmessage({ data }), 0); } };
      // eslint-disable-next-line no-new-func
      new Function('self', source)(self);
      this.self = self;
      this.onmessage = null;
      this.onerror = null;
      this.terminated = false;
      InlineWorker.made.push(this);
    }
    postMessage(data) {
      if (this.terminated) return;
      setTimeout(() => this.self.onmessage && this.self.onmessage({ data }), 0);
    }
    terminate() { this.terminated = true; }
  }
  InlineWorker.made = [];
  globalThis.Worker = InlineWorker;
  return Object.assign(() => { globalThis.Worker = before; }, { made: InlineWorker.made });
}
