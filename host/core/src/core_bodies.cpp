// The command bodies that live in core. One line per body; bodies with GUI
// types are added by the shell to the same record.
#include "orvelle/clipboard.hpp"
#include "orvelle/command_bodies.hpp"
#include "orvelle/memory_breakdown.hpp"
#include "orvelle/memory_watch.hpp"

namespace orvelle {

CommandBodies core_bodies() {
  CommandBodies b;
  b.grant_dir = grant_dir_body;
  b.grant_paths = grant_paths_body;
  b.open_app_data_dir = open_app_data_dir_body;
  b.open_data_subpath = open_data_subpath_body;
  b.copy_tree = copy_tree_body;
  b.open_external_url = open_external_url_body;
  b.app_memory_breakdown = app_memory_breakdown_body;
  b.clipboard_read_text = clipboard_read_text_body;
  b.clipboard_read_image = clipboard_read_image_body;
  b.clipboard_write_text = clipboard_write_text_body;
  b.clipboard_write_image = clipboard_write_image_body;
  b.notify_desktop = notify_desktop_body;
  b.app_memory_mb = app_memory_mb_body;
  b.app_memory_tree_mb = app_memory_tree_mb_body;
  b.img_thumbs = img_thumbs_body;
  return b;
}

}  // namespace orvelle
