// The icon table and the icon component. The drawings come from the Lucide
// icon package and are bundled at build time (only the ones named here);
// `brand` is the product mark.
import L_puzzle from 'lucide-static/dist/esm/icons/puzzle.mjs';
import L_cut from 'lucide-static/dist/esm/icons/scissors-line-dashed.mjs';
import L_prompt from 'lucide-static/dist/esm/icons/message-square-text.mjs';
import L_ref from 'lucide-static/dist/esm/icons/image.mjs';
import L_llm from 'lucide-static/dist/esm/icons/bot.mjs';
import L_textout from 'lucide-static/dist/esm/icons/type.mjs';
import L_gen from 'lucide-static/dist/esm/icons/wand-sparkles.mjs';
import L_out from 'lucide-static/dist/esm/icons/image-down.mjs';
import L_relay from 'lucide-static/dist/esm/icons/repeat.mjs';
import L_batch from 'lucide-static/dist/esm/icons/list-ordered.mjs';
import L_layer from 'lucide-static/dist/esm/icons/layers.mjs';
import L_group from 'lucide-static/dist/esm/icons/group.mjs';
import L_ungroup from 'lucide-static/dist/esm/icons/ungroup.mjs';
import L_run from 'lucide-static/dist/esm/icons/play.mjs';
import L_settings from 'lucide-static/dist/esm/icons/settings.mjs';
import L_help from 'lucide-static/dist/esm/icons/circle-question-mark.mjs';
import L_download from 'lucide-static/dist/esm/icons/download.mjs';
import L_upload from 'lucide-static/dist/esm/icons/upload.mjs';
import L_save from 'lucide-static/dist/esm/icons/save.mjs';
import L_github from 'lucide-static/dist/esm/icons/git-branch.mjs';
import L_fit from 'lucide-static/dist/esm/icons/scan.mjs';
import L_layout from 'lucide-static/dist/esm/icons/layout-grid.mjs';
import L_plus from 'lucide-static/dist/esm/icons/plus.mjs';
import L_minus from 'lucide-static/dist/esm/icons/minus.mjs';
import L_x from 'lucide-static/dist/esm/icons/x.mjs';
import L_lock from 'lucide-static/dist/esm/icons/lock.mjs';
import L_unlock from 'lucide-static/dist/esm/icons/lock-open.mjs';
import L_sun from 'lucide-static/dist/esm/icons/sun.mjs';
import L_moon from 'lucide-static/dist/esm/icons/moon.mjs';
import L_palette from 'lucide-static/dist/esm/icons/palette.mjs';
import L_book from 'lucide-static/dist/esm/icons/book-open.mjs';
import L_pencil_ruler from 'lucide-static/dist/esm/icons/pencil-ruler.mjs';
import L_scissors from 'lucide-static/dist/esm/icons/scissors.mjs';
import L_file_type_corner from 'lucide-static/dist/esm/icons/file-type-corner.mjs';
import L_vector_square from 'lucide-static/dist/esm/icons/vector-square.mjs';
import L_pen_tool from 'lucide-static/dist/esm/icons/pen-tool.mjs';
import L_globe from 'lucide-static/dist/esm/icons/globe.mjs';
import L_maximize from 'lucide-static/dist/esm/icons/maximize.mjs';
import L_zoom_in from 'lucide-static/dist/esm/icons/zoom-in.mjs';
import L_zoom_out from 'lucide-static/dist/esm/icons/zoom-out.mjs';
import L_pointer from 'lucide-static/dist/esm/icons/mouse-pointer-2.mjs';
import L_hand from 'lucide-static/dist/esm/icons/hand.mjs';
import L_archive from 'lucide-static/dist/esm/icons/archive.mjs';
import L_paste from 'lucide-static/dist/esm/icons/clipboard-paste.mjs';
import L_trash from 'lucide-static/dist/esm/icons/trash.mjs';
import L_check from 'lucide-static/dist/esm/icons/check.mjs';
import L_chevronDown from 'lucide-static/dist/esm/icons/chevron-down.mjs';
import L_chevronRight from 'lucide-static/dist/esm/icons/chevron-right.mjs';
import L_chevronLeft from 'lucide-static/dist/esm/icons/chevron-left.mjs';
import L_tag from 'lucide-static/dist/esm/icons/tag.mjs';
import L_file_text from 'lucide-static/dist/esm/icons/file-text.mjs';
import L_circle_dot from 'lucide-static/dist/esm/icons/circle-dot.mjs';
import L_presentation from 'lucide-static/dist/esm/icons/presentation.mjs';
import L_server_plus from 'lucide-static/dist/esm/icons/server-cog.mjs';
import L_merge from 'lucide-static/dist/esm/icons/merge.mjs';
import L_star from 'lucide-static/dist/esm/icons/star.mjs';
import L_copy from 'lucide-static/dist/esm/icons/copy.mjs';
import L_refresh from 'lucide-static/dist/esm/icons/refresh-cw.mjs';
import L_box from 'lucide-static/dist/esm/icons/box.mjs';
import L_more from 'lucide-static/dist/esm/icons/ellipsis.mjs';
import L_tool from 'lucide-static/dist/esm/icons/wrench.mjs';
import L_invert from 'lucide-static/dist/esm/icons/contrast.mjs';
import L_home from 'lucide-static/dist/esm/icons/house.mjs';
import L_menu from 'lucide-static/dist/esm/icons/menu.mjs';
import L_panel from 'lucide-static/dist/esm/icons/panel-left.mjs';
import L_edit from 'lucide-static/dist/esm/icons/square-pen.mjs';
import L_panelRight from 'lucide-static/dist/esm/icons/panel-right.mjs';
import L_folder from 'lucide-static/dist/esm/icons/folder.mjs';
import L_clock from 'lucide-static/dist/esm/icons/clock.mjs';

// Inner markup of a full <svg> text: the shapes between the root tags.
function inner(svg) {
  const s = String(svg || '');
  const open = s.indexOf('>', s.indexOf('<svg'));
  const close = s.lastIndexOf('</svg>');
  if (open < 0 || close < open) return '';
  return s.slice(open + 1, close).replace(/\s*\n\s*/g, '').trim();
}

const BRAND = '<rect x="3" y="3" width="7.5" height="7.5" rx="2"/><rect x="13.5" y="3" width="7.5" height="7.5" rx="2"/>'
  + '<rect x="3" y="13.5" width="7.5" height="7.5" rx="2"/><circle cx="17.25" cy="17.25" r="3.75" fill="currentColor" stroke="none"/>';

const ICONS = Object.freeze({
  'puzzle': inner(L_puzzle),
  'cut': inner(L_cut),
  'prompt': inner(L_prompt),
  'ref': inner(L_ref),
  'llm': inner(L_llm),
  'textout': inner(L_textout),
  'gen': inner(L_gen),
  'out': inner(L_out),
  'relay': inner(L_relay),
  'batch': inner(L_batch),
  'layer': inner(L_layer),
  'group': inner(L_group),
  'ungroup': inner(L_ungroup),
  'run': inner(L_run),
  'settings': inner(L_settings),
  'help': inner(L_help),
  'download': inner(L_download),
  'upload': inner(L_upload),
  'save': inner(L_save),
  'github': inner(L_github),
  'fit': inner(L_fit),
  'layout': inner(L_layout),
  'plus': inner(L_plus),
  'minus': inner(L_minus),
  'x': inner(L_x),
  'lock': inner(L_lock),
  'unlock': inner(L_unlock),
  'sun': inner(L_sun),
  'moon': inner(L_moon),
  'palette': inner(L_palette),
  'book': inner(L_book),
  'pencil-ruler': inner(L_pencil_ruler),
  'scissors': inner(L_scissors),
  'file-type-corner': inner(L_file_type_corner),
  'vector-square': inner(L_vector_square),
  'pen-tool': inner(L_pen_tool),
  'globe': inner(L_globe),
  'maximize': inner(L_maximize),
  'zoom-in': inner(L_zoom_in),
  'zoom-out': inner(L_zoom_out),
  'pointer': inner(L_pointer),
  'hand': inner(L_hand),
  'archive': inner(L_archive),
  'paste': inner(L_paste),
  'trash': inner(L_trash),
  'check': inner(L_check),
  'chevronDown': inner(L_chevronDown),
  'chevronRight': inner(L_chevronRight),
  'chevronLeft': inner(L_chevronLeft),
  'tag': inner(L_tag),
  'file-text': inner(L_file_text),
  'circle-dot': inner(L_circle_dot),
  'presentation': inner(L_presentation),
  'server-plus': inner(L_server_plus),
  'merge': inner(L_merge),
  'star': inner(L_star),
  'copy': inner(L_copy),
  'refresh': inner(L_refresh),
  'box': inner(L_box),
  'more': inner(L_more),
  'tool': inner(L_tool),
  'invert': inner(L_invert),
  'home': inner(L_home),
  'menu': inner(L_menu),
  'panel': inner(L_panel),
  'edit': inner(L_edit),
  'panelRight': inner(L_panelRight),
  'folder': inner(L_folder),
  'clock': inner(L_clock),
  brand: BRAND,
});

// I(name, extra class) → an inline icon; an unknown name draws nothing.
function I(name, cls) {
  const R = globalThis.React;
  const markup = Object.prototype.hasOwnProperty.call(ICONS, name) ? ICONS[name] : '';
  return R.createElement('svg', {
    className: 'qlm-ic' + (cls ? ' ' + cls : ''),
    viewBox: '0 0 24 24', fill: 'none', stroke: 'currentColor', strokeWidth: 2,
    strokeLinecap: 'round', strokeLinejoin: 'round', 'aria-hidden': 'true', focusable: 'false',
    dangerouslySetInnerHTML: { __html: markup },
  });
}

const QLMUIIcons = Object.freeze({ ICONS, I });

globalThis.QLMUIIcons = QLMUIIcons;
export { QLMUIIcons, ICONS, I, inner };
