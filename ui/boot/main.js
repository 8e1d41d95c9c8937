// placeholder main script
globalThis.__QLM_BOOTED__ = true;
