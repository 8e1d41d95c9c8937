// placeholder: start-up progress (replaced by the boot module)
globalThis.QLMBootProgress = globalThis.QLMBootProgress || null;
