// The page's one script: every module publishes its QLM globals when it is
// imported, in the order below; the main script runs last. Modules never
// import each other: they look each other up through the globals at call
// time and degrade when one is absent.

// -- desktop host and start-up
import './boot/boot-progress.js';
import './boot/splash.jsx';
import './boot/desktop-bridge.js';

// -- persistence
import './runtime/runtime-errors.js';
import './runtime/runtime-boundary.js';
import './runtime/runtime-channel.js';
import './runtime/runtime-constants.js';
import './runtime/frames.js';
import './storage/storage-contract.js';
import './storage/storage-notices.js';
import './storage/browser-stores.js';
import './storage/migrations.js';
import './storage/storage-health.js';
import './storage/auto-backup.js';
import './storage/node-groups.js';
import './storage/zip.js';
import './storage/backup-store.js';
import './storage/board-merge.js';
import './storage/board-journal.js';
import './storage/board-store.js';
import './storage/service-api.js';
import './storage/file-store-codec.js';
import './storage/file-store.js';
import './storage/file-upkeep.js';
import './storage/file-thumbs.js';
import './storage/file-plugins.js';

// -- canvas, nodes and clipboard
import './nodes/node-types.js';
import './nodes/node-factory.js';
import './nodes/canvas-actions.js';
import './nodes/normalize.js';
import './canvas/geometry.js';
import './canvas/card-keep.js';
import './canvas/canvas-store.js';
import './canvas/canvas-history.js';
import './canvas/history-store.js';
import './canvas/canvas-ops.js';
import './canvas/graph-clipboard.js';
import './canvas/graph-paste.js';
import './canvas/native-clipboard.js';
import './nodes/text-flow.js';
import './nodes/prompt-markdown.js';
import './nodes/node-body-logic.js';
import './nodes/text-field.jsx';
import './nodes/prompt-editor.jsx';
import './nodes/node-bodies.jsx';
import './canvas/canvas-grid.js';
import './canvas/canvas-v3.js';
import './canvas/edge-canvas.jsx';
import './canvas/plain-cards.jsx';
import './canvas/canvas-view.jsx';
import './nodes/node-card.jsx';
import './canvas/canvas-pointer.js';
import './canvas/board-canvas.jsx';
import './canvas/canvas-boot.js';

// -- generation engine and run tracking
import './generation/services.js';
import './runtime/run-records.js';
import './runtime/run-recovery.js';
import './runtime/run-context.js';
import './runtime/lifecycle.js';
import './generation/scheduler.js';
import './generation/client.js';
import './generation/runs.js';
import './generation/task-graph.js';
import './generation/results.js';
import './generation/result-img.jsx';
import './generation/provider-ping.js';
import './generation/language-model.js';
import './generation/layer-runs.js';
import './generation/node-runs.js';
import './generation/gen-config-panel.jsx';
import './generation/connect-menu.jsx';
import './generation/run-notify.js';
import './generation/auto-download.js';

// -- application shell and theme
import './theme/theme-tokens.js';
import './theme/appearance.js';
import './theme/theme-mode.js';
import './theme/appearance-tab.jsx';
import './shell/icons.js';
import './shell/error-boundary.jsx';
import './shell/shell.js';
import './shell/dock-panels.js';
import './shell/dock-sanitize.js';
import './shell/dock-area.jsx';
import './shell/minimap-fit.js';
import './shell/dialogs.js';
import './shell/input-dialog.jsx';
// the rail reads the update prompts when it is loaded
import './updates/update-logic.js';
import './updates/update-prompts.jsx';
import './shell/frame.jsx';
import './shell/service-worker.jsx';

// -- main screen
import './mainscreen/board-transfer.js';
import './mainscreen/board-sync.js';
import './mainscreen/main-state.js';
import './mainscreen/velora-logic.js';
import './mainscreen/workspace-list.js';
import './mainscreen/sessions.js';
import './mainscreen/velora-hooks.js';
import './mainscreen/boot-load.js';
import './mainscreen/run-driver.js';
import './mainscreen/unsaved-work.js';
import './mainscreen/page-services.js';
import './mainscreen/drag-token.js';
import './mainscreen/placement.js';
import './mainscreen/node-ops.js';
import './mainscreen/memory-watch.js';
import './mainscreen/board-surface.jsx';
import './mainscreen/board-docks.jsx';
import './mainscreen/home-screen.jsx';
import './mainscreen/main-screen.jsx';

// -- images, thumbnails and gallery
import './images/image-blob-store.js';
import './images/image-file-ref.js';
import './images/image-refs.js';
import './images/image-format.js';
import './images/image-admit.js';
import './images/image-compress.js';
import './images/image-admission.js';
import './images/display-thumbs.js';
import './images/image-convert.js';
import './images/remote-read.js';
import './images/image-download.js';
import './images/image-copy.js';
import './images/image-hosts.js';
import './images/remote-cache.js';
import './gallery/outputs-store.js';
import './gallery/gallery-audit.js';
import './gallery/outputs.js';
import './gallery/gallery-query.js';
import './gallery/result-copies.js';

// -- embedded web pages
import './webpages/canvas-webview.js';

// -- plugins
import './plugins/plugin-host.js';
import './plugins/plugin-data.js';
import './plugins/plugin-facades.js';
import './plugins/plugin-providers.js';
import './plugins/plugin-market.js';
import './plugins/plugin-loader.js';
import './plugins/plugin-backup.js';

// -- settings, diagnostics and backup
import './settings/config-model.js';
import './settings/crash-log.js';
import './settings/settings-logic.js';
import './settings/settings-parts.jsx';
import './settings/settings-general.jsx';
import './settings/settings-services.jsx';
import './settings/settings-transfer.jsx';
import './settings/settings-plugins.jsx';
import './settings/settings-modal.jsx';
import './settings/backup-ops.js';
import './settings/backup-modal.jsx';
import './settings/diag-logic.js';
import './settings/diag-tab.jsx';
// stand-ins for dialogs a build may still lack (after the real modules)
import './settings/dialog-placeholders.jsx';

// -- start-up (must stay last)
import './boot/main.js';
