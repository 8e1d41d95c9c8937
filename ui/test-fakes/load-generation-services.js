// Loads the image-service modules for engine tests: the real module when it
// is in the tree, else the small stand-in of this folder.
import fs from 'node:fs';

export async function loadGenerationServices() {
  const real = new URL('../generation/services.js', import.meta.url);
  if (fs.existsSync(real)) await import(/* @vite-ignore */ real.href);
  await import('./generation-services.js');
}
