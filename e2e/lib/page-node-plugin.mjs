// A plugin that draws a live web page into a board node, as a user's
// web-page plugin would: its node type "page" (board type
// "plugin:page-node:page") has a toolbar with an address field over an
// anchor of the embedded-page controller that fills the rest of the card,
// edge to edge; it also declares a notes panel for the right dock. The
// source is what a developer-folder plugin file holds (the desktop loads it
// from plugins/local/page-node/plugin.js); the browser edition runs it in the
// page.
//
//   fs.writeFileSync(path.join(dataDir, 'plugins/local/page-node/plugin.js'), PAGE_NODE_PLUGIN);
//   const board = pageNodeBoard('pn1', url);   // one such node, 280 × 240

// The node body is drawn again on every render of its card: it keeps its
// elements and only sets the anchor's address from the node's data; Enter in
// the address field stores the address in the node.
export const PAGE_NODE_PLUGIN = `(function () {
  QLMPluginHost.register({ id: 'page-node', name: '网页节点', version: '1.0.0', apiVersion: 1, capabilities: ['nodeTypes', 'panels'] }, function (ctx) {
    function render(node, props, el) {
      el.__page = { node: node, props: props };
      var anchor = el.querySelector('[data-qlm-cwv]');
      if (!anchor) {
        el.textContent = '';
        el.style.cssText = 'padding:0;gap:0;display:flex;flex-direction:column';
        var bar = document.createElement('div');
        bar.className = 'qlm-cwv-bar';
        bar.style.cssText = 'height:30px;flex:none;display:flex;align-items:center;padding:0 6px';
        var field = document.createElement('input');
        field.className = 'qlm-test-address';
        field.setAttribute('aria-label', '网址');
        field.style.cssText = 'flex:1;min-width:0;height:22px';
        field.addEventListener('keydown', function (e) {
          if (e.key !== 'Enter') return;
          var s = el.__page;
          s.props.onUpdate(s.node.id, { url: field.value.trim() });
        });
        bar.appendChild(field);
        anchor = document.createElement('div');
        anchor.setAttribute('data-qlm-cwv', node.id);
        anchor.style.cssText = 'flex:1;min-height:0;position:relative';
        el.appendChild(bar);
        el.appendChild(anchor);
      }
      var url = String((node.data && node.data.url) || '');
      if (anchor.getAttribute('data-qlm-cwv-url') !== url) anchor.setAttribute('data-qlm-cwv-url', url);
      var f = el.querySelector('.qlm-test-address');
      if (document.activeElement !== f) f.value = url;
    }
    ctx.nodes.register({ id: 'page', title: '网页', height: 240, defaults: { url: '' }, render: render });
    ctx.ui.registerPanel({ id: 'notes', title: '笔记', mount: function (el) { el.textContent = '笔记'; } });
    return { dispose: function () {} };
  });
})();
`;

export function pageNodeBoard(id, url = '') {
  return {
    id: 'ws_webpage', name: '网页节点', groups: [], edges: [],
    nodes: [{ id, type: 'plugin:page-node:page', x: 200, y: 120, w: 280, h: 240, data: { url } }],
  };
}
