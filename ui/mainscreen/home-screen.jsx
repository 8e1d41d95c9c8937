// The home screen: the board library as cards in views (recently used,
// favourites, uncategorised, one per category, trash) with a search box,
// categories, multi-selection with batch actions, and the actions new, open,
// duplicate, rename, favourite, trash, restore, delete permanently, empty
// the trash, import and export. Every change of the list goes through the
// main screen's `persistWs`; permanent deletion through the purge module, in
// one list write for all boards of one action.
//
// Global: QLMUIHomeScreen {HomeScreen, VIEW_TITLES}.
// Reads: QLMWorkspaceList, QLMUIConfirm, React.

const UNNAMED = '未命名画布';
const CATS_KEY = 'qlm_home_cats';
const NEW_CAT = '__new__';
const G = (name) => globalThis[name];
const isObj = (v) => !!v && typeof v === 'object' && !Array.isArray(v);
const arr = (v) => (Array.isArray(v) ? v : []);
const icon = (I, name) => (typeof I === 'function' ? I(name) : null);
const VIEW_TITLES = { recent: '最近使用', starred: '收藏', none: '未分类', trash: '回收站' };

function viewTitle(view) {
  if (VIEW_TITLES[view]) return VIEW_TITLES[view];
  if (typeof view === 'string' && view.startsWith('cat:')) return view.slice(4);
  return '画布库';
}

function countOf(list, key) {
  return Array.isArray(list) ? list.filter((w) => isObj(w) && w[key]).length : 0;
}

function confirmAsk(text, opts) {
  const C = G('QLMUIConfirm');
  return C && typeof C.askOrNative === 'function' ? C.askOrNative(text, opts) : Promise.resolve(false);
}

const Card = React.memo(function Card({ board, I, selected, trashView, manage, categories, pickerOpen, actions }) {
  const name = String(board.name || '').trim() || UNNAMED;
  const nodes = arr(board.nodes).length || Number(board.nodeCount) || 0;
  const edges = arr(board.edges).length || Number(board.edgeCount) || 0;
  const stop = (e) => e.stopPropagation();
  return (
    <div className={'qlm-home-card' + (selected ? ' is-selected' : '') + (board.deleted ? ' is-deleted' : '')} data-ws-id={board.id}
      onClick={() => actions.select(board.id)} onDoubleClick={() => { if (!manage && !trashView) actions.open(board.id); }}>
      <div className="qlm-home-card-title" title="双击打开画布">{name}</div>
      <div className="qlm-home-card-line">{nodes + ' 个节点 · ' + edges + ' 条连线'}</div>
      <div className="qlm-home-card-foot" onClick={stop} onDoubleClick={stop}>
        {pickerOpen ? (
          <select className="qlm-home-cat-select" autoFocus value={board.category || ''}
            onChange={(e) => actions.pickCategory(board.id, e.target.value)} onBlur={() => actions.closePicker()}>
            <option value="">未分类</option>
            {categories.map((c) => <option key={c} value={c}>{c}</option>)}
            <option value={NEW_CAT}>＋ 新建分类…</option>
          </select>
        ) : (
          <button type="button" className="qlm-home-card-cat" title="设置分类" onClick={() => actions.openPicker(board.id)}>{board.category || '未分类'}</button>
        )}
        <div className="qlm-home-card-actions">
          {trashView ? (
            <>
              <button type="button" className="qlm-btn qlm-home-restore" title="恢复画布" onClick={() => actions.restore(board.id)}>恢复画布</button>
              <button type="button" className="qlm-btn qlm-home-purge" title="彻底删除" onClick={() => actions.purgeOne(board.id, name)}>彻底删除</button>
            </>
          ) : (
            <>
              <button type="button" className="qlm-icon-btn" title="创建副本" aria-label="创建副本" onClick={() => actions.duplicate(board.id)}>{icon(I, 'copy')}</button>
              <button type="button" className="qlm-icon-btn" title="重命名画布" aria-label="重命名画布" onClick={() => actions.rename(board.id, name)}>{icon(I, 'edit')}</button>
              <button type="button" className={'qlm-icon-btn qlm-home-star' + (board.starred ? ' is-on' : '')} title={board.starred ? '取消收藏' : '收藏'}
                aria-label={board.starred ? '取消收藏' : '收藏'} onClick={() => actions.star(board.id)}>{icon(I, 'star')}</button>
            </>
          )}
        </div>
      </div>
    </div>
  );
});

function HomeScreen(props) {
  const { useState, useMemo, useRef, useCallback } = React;
  const p = props || {};
  const app = p.app || {};
  const I = p.I;
  const WL = G('QLMWorkspaceList');
  const list = arr(p.workspaces);
  const [view, setView] = useState('recent');
  const [search, setSearch] = useState('');
  const [selected, setSelected] = useState([]);
  const [manage, setManage] = useState(false);
  const [picker, setPicker] = useState(null);
  const [savedCats, setSavedCats] = useState(() => {
    const v = typeof app.lsGet === 'function' ? app.lsGet(CATS_KEY, []) : [];
    return arr(v).filter((c) => typeof c === 'string' && c);
  });
  const fileRef = useRef(null);
  const live = useRef(null);
  live.current = { view, selected, manage, savedCats };
  if (app.refs) app.refs.homeView = view;

  const listNow = () => (app.refs && Array.isArray(app.refs.workspaces) ? app.refs.workspaces : list);
  const activeId = () => (app.activeWsIdRef && app.activeWsIdRef.current) || '';
  const write = (next, id) => {
    const r = typeof app.persistWs === 'function' ? app.persistWs(next, id || activeId()) : null;
    if (r && typeof r.catch === 'function') r.catch(() => null);
  };
  const saveCats = (cats) => {
    const clean = [...new Set(arr(cats).filter((c) => typeof c === 'string' && c))];
    setSavedCats(clean);
    if (typeof app.lsSet === 'function') app.lsSet(CATS_KEY, clean);
  };
  const ask = (opts) => (typeof app.askInput === 'function' ? app.askInput(opts) : Promise.resolve(null));

  const categories = useMemo(() => WL.categories(list, savedCats), [list, savedCats]);
  const shown = useMemo(() => WL.filterView(list, { view, search }), [list, view, search]);
  const counts = useMemo(() => WL.counts(list), [list]);
  const selSet = useMemo(() => new Set(selected), [selected]);

  const askNewCategory = async () => {
    const name = await ask({ title: '新建分类', placeholder: '新分类名称', value: '' });
    const t = String(name == null ? '' : name).trim();
    if (!t) return '';
    saveCats(live.current.savedCats.concat([t]));
    return t;
  };

  const actions = useRef(null);
  if (!actions.current) {
    actions.current = {
      select: (id) => {
        if (live.current.manage) setSelected((s) => (s.includes(id) ? s.filter((x) => x !== id) : s.concat([id])));
        else setSelected([id]);
      },
      open: (id) => { if (typeof app.openBoardFromHome === 'function') app.openBoardFromHome(id); },
      star: (id) => write(G('QLMWorkspaceList').toggleStar(listNow(), id)),
      restore: (id) => write(G('QLMWorkspaceList').setDeleted(listNow(), id, false)),
      duplicate: (id) => { if (typeof app.duplicateWs === 'function') app.duplicateWs(id); },
      rename: async (id, name) => {
        const t = await ask({ title: '重命名画布', value: name, okText: '确定' });
        const clean = String(t == null ? '' : t).trim();
        if (!clean) return;
        write(G('QLMWorkspaceList').rename(listNow(), id, clean), id);
      },
      purgeOne: async (id, name) => {
        const yes = await confirmAsk('确定彻底删除画布「' + name + '」？此操作不可恢复。', { title: '彻底删除', okText: '删除' });
        if (yes && app.purge) app.purge.purgeWs(id);
        setSelected((s) => s.filter((x) => x !== id));
      },
      openPicker: (id) => setPicker({ mode: 'card', id }),
      closePicker: () => setPicker(null),
      pickCategory: async (id, value) => {
        setPicker(null);
        let c = value;
        if (value === NEW_CAT) { c = await askNewCategory(); if (!c) return; }
        write(G('QLMWorkspaceList').assignCategory(listNow(), id, c));
      },
    };
  }

  const toggleManage = () => {
    setManage((m) => { if (m) setSelected([]); return !m; });
  };

  const deleteSelected = async () => {
    const ids = selected.filter((id) => listNow().some((w) => isObj(w) && w.id === id));
    if (!ids.length) return;
    if (view === 'trash') {
      const yes = await confirmAsk('确定彻底删除选中的画布？此操作不可恢复。', { title: '删除画布', okText: '删除' });
      if (!yes) return;
      if (app.purge) app.purge.purgeMany(ids);
    } else {
      const yes = await confirmAsk('确定删除选中的画布？（移入回收站）', { title: '删除画布', okText: '删除' });
      if (!yes) return;
      write(WL.setDeleted(listNow(), ids, true));
    }
    setSelected([]);
  };

  const emptyTrash = async () => {
    const yes = await confirmAsk('确定清空回收站？将彻底删除回收站中的全部画布。', { title: '清空回收站', okText: '清空' });
    if (yes && app.purge) app.purge.emptyTrash();
    setSelected([]);
  };

  const batchCategory = async (value) => {
    setPicker(null);
    if (!value) return;
    let c = value;
    if (value === NEW_CAT) { c = await askNewCategory(); if (!c) return; }
    write(WL.assignCategory(listNow(), selected, c));
    setSelected([]);
  };

  const newCategory = async () => {
    const c = await askNewCategory();
    if (c) { setView('cat:' + c); setSelected([]); }
  };

  const renameCategory = async () => {
    const old = view.slice(4);
    const t = await ask({ title: '重命名分类', value: old });
    const name = String(t == null ? '' : t).trim();
    if (!name || name === old) return;
    const next = listNow().map((w) => (isObj(w) && w.category === old ? { ...w, category: name } : w));
    const liveCats = next.filter((w) => isObj(w) && w.deleted !== true && w.category).map((w) => w.category);
    saveCats([...liveCats, ...savedCats, name].map((c) => (c === old ? name : c)));
    write(next);
    setView('cat:' + name);
  };

  const transfer = () => (typeof app.boardTransfer === 'function' ? app.boardTransfer() : null);
  const exportSelected = () => {
    const t = transfer();
    if (!t || typeof t.exportBoards !== 'function') { if (typeof app.setNotice === 'function') app.setNotice({ type: 'err', text: '导入导出模块未就绪' }); return; }
    const boards = selected.map((id) => listNow().find((w) => isObj(w) && w.id === id)).filter(Boolean);
    Promise.resolve(t.exportBoards(boards)).catch(() => null);
  };
  const importFile = (file) => {
    const t = transfer();
    if (!t || typeof t.importCanvasFile !== 'function') { if (typeof app.setNotice === 'function') app.setNotice({ type: 'err', text: '导入导出模块未就绪' }); return; }
    Promise.resolve(t.importCanvasFile(file, false)).then((r) => {
      if (r && r.ok && typeof app.switchWs === 'function') app.switchWs(activeId());
    }).catch(() => null);
  };

  const changeView = useCallback((v) => { setView(v); setSelected([]); setPicker(null); }, []);
  const trashView = view === 'trash';
  const groups = view === 'recent' && shown.length ? WL.recentGroups(shown, Date.now()) : null;
  const cardOf = (w) => (
    <Card key={w.id} board={w} I={I} selected={selSet.has(w.id)} trashView={trashView} manage={manage}
      categories={categories} pickerOpen={!!(picker && picker.mode === 'card' && picker.id === w.id)} actions={actions.current} />
  );
  const side = (key, label, count, extra) => (
    <button type="button" key={key} className={'qlm-home-side-item' + (view === key ? ' is-active' : '')} data-view={key} onClick={() => changeView(key)}>
      {extra || null}<span className="qlm-home-side-label">{label}</span><span className="qlm-home-side-count">{count}</span>
    </button>
  );

  return (
    <div className="qlm-home" onPointerDown={(e) => e.stopPropagation()}>
      <aside className="qlm-home-side">
        <div className="qlm-home-side-head">星野绘台</div>
        <input className="qlm-home-search" type="search" placeholder="搜索画布…" value={search} onChange={(e) => setSearch(e.target.value)} />
        {side('recent', '最近使用', counts.recent)}
        {side('starred', '收藏', counts.starred)}
        <div className="qlm-home-side-sep" />
        {side('none', '未分类', counts.none)}
        {categories.map((c) => side('cat:' + c, c, WL.countInCategory(list, c)))}
        <button type="button" className="qlm-home-side-item qlm-home-newcat" onClick={newCategory}>{icon(I, 'plus')}<span className="qlm-home-side-label">新建分类</span></button>
        <div className="qlm-home-side-spacer" />
        {side('trash', '回收站', counts.trash)}
      </aside>
      <main className="qlm-home-main">
        <div className="qlm-home-head">
          <div className="qlm-home-title">{viewTitle(view)}</div>
          {view.startsWith('cat:') ? <button type="button" className="qlm-icon-btn" title="重命名分类" aria-label="重命名分类" onClick={renameCategory}>{icon(I, 'edit')}</button> : null}
          <div className="qlm-home-head-spacer" />
          <button type="button" className="qlm-btn" onClick={toggleManage}>{manage ? '退出批量' : '批量管理'}</button>
          <button type="button" className="qlm-btn" disabled={!selected.length} onClick={exportSelected}>导出选中</button>
          {trashView ? <button type="button" className="qlm-btn" onClick={emptyTrash}>清空回收站</button> : null}
          {selected.length ? <button type="button" className="qlm-btn qlm-btn-danger" onClick={deleteSelected}>删除选中</button> : null}
          {selected.length ? (
            picker && picker.mode === 'batch' ? (
              <select className="qlm-home-cat-select" autoFocus value="" onChange={(e) => batchCategory(e.target.value)} onBlur={() => setPicker(null)}>
                <option value="">选择分类…</option>
                {categories.map((c) => <option key={c} value={c}>{c}</option>)}
                <option value={NEW_CAT}>＋ 新建分类…</option>
              </select>
            ) : <button type="button" className="qlm-btn" onClick={() => setPicker({ mode: 'batch' })}>批量分类</button>
          ) : null}
          <button type="button" className="qlm-btn" onClick={() => { if (fileRef.current) fileRef.current.click(); }}>导入画布</button>
          <input ref={fileRef} type="file" accept=".json,application/json" style={{ display: 'none' }}
            onChange={(e) => { const f = e.target.files && e.target.files[0]; e.target.value = ''; if (f) importFile(f); }} />
          <button type="button" className="qlm-btn qlm-btn-primary" onClick={() => { if (typeof app.newWs === 'function') app.newWs(); }}>新建画布</button>
        </div>
        {!shown.length ? (
          <div className="qlm-home-empty">{trashView ? '回收站为空' : '没有画布，点击「新建画布」开始。'}</div>
        ) : groups ? (
          groups.map((g) => (
            <section key={g.key} className="qlm-home-group" data-group={g.key}>
              <div className="qlm-home-group-head">{g.label + '（' + g.boards.length + '）'}</div>
              <div className="qlm-home-grid">{g.boards.map(cardOf)}</div>
            </section>
          ))
        ) : (
          <div className="qlm-home-grid">{shown.map(cardOf)}</div>
        )}
      </main>
    </div>
  );
}

const QLMUIHomeScreen = Object.freeze({ HomeScreen, VIEW_TITLES, viewTitle, countOf });
globalThis.QLMUIHomeScreen = QLMUIHomeScreen;
export { QLMUIHomeScreen };
