// Reads a board of a desktop data directory from disk as the next start
// would: its file, with the journal of edits beside it applied when there is
// one (the page's own journal reader, QLMBoardJournal).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const journalModule = path.join(root, 'ui', 'storage', 'board-journal.js');
if (fs.existsSync(journalModule)) await import(pathToFileURL(journalModule).href);

export function readBoardFromDisk(dir, boardId) {
  let text;
  try { text = fs.readFileSync(path.join(dir, 'canvases', boardId + '.json'), 'utf8'); } catch { return null; }
  let journal = null;
  try { journal = fs.readFileSync(path.join(dir, 'canvases', boardId + '.journal'), 'utf8'); } catch { journal = null; }
  const J = globalThis.QLMBoardJournal;
  if (journal != null && J) {
    const r = J.replay(text, journal);
    text = r.text;
  }
  try { return JSON.parse(text); } catch { return null; }
}
