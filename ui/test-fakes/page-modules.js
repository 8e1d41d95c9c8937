// Loads every page module the way the page does (ui/modules.js), without
// starting the page: tests of the main screen run against the real modules.
globalThis.__QLM_BOOT_MANUAL__ = true;
await import('../modules.js');
