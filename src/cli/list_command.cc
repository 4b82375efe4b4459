/*
 * Lists the locally stored items, either as JSON or as a screen with a banner, counts by type and
 * one line per item. The rows are read once; JSON mode hands them to the streaming printer, while
 * the screen turns them into views and walks these twice, first to count and then to print. An
 * empty list is a success with a hint, not an error.
 */
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/list_json.h"
#include "console/color.h"
#include "console/format.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "storage/items.h"
#include "storage/storage.h"

namespace ferrylo::cli {
namespace {

std::string_view type_color(model::ItemType type) {
  switch (type) {
    case model::ItemType::Text:
      return "1;35";
    case model::ItemType::Image:
      return "1;34";
    case model::ItemType::File:
      return "1;32";
  }
  // Reached only by a value outside the enumerators.
  return "0";
}

// The first of name, preview and id that is present, so a name that is present but empty still
// wins. The text is returned raw; the caller passes it through console_text.
std::string item_label(const storage::ItemView& view) {
  if (view.name) return *view.name;
  if (view.text_preview) return console::squeeze_text(*view.text_preview, 48);
  return view.id;
}

}  // namespace

Status run_list(const CliContext& ctx) {
  TRY_ASSIGN(auto rows, storage::list_items(*ctx.storage->db));
  // Returns before the banner, so standard output carries nothing but the JSON.
  if (ctx.json) return print_item_list_json(*ctx.storage, std::move(rows));
  const std::vector<storage::ItemView> views =
      storage::to_item_views(*ctx.storage, std::move(rows), storage::NoteText::Leave);

  console::print_banner("Your local Ferrylo cache.");
  if (views.empty()) {
    console::print_line(console::tag_info() + " Nothing is cached locally yet.");
    console::print_line(
        console::tag_info() +
        " Try 'ferrylo-cli send <file>', 'ferrylo-cli send-text', or 'ferrylo-cli pull'.");
    return {};
  }

  size_t text = 0, images = 0, files = 0;
  for (const auto& view : views) {
    switch (view.type) {
      case model::ItemType::Text:
        ++text;
        break;
      case model::ItemType::Image:
        ++images;
        break;
      case model::ItemType::File:
        ++files;
        break;
    }
  }
  console::print_section("Cache summary");
  console::print_field("Items", fmt::format("{}", views.size()));
  console::print_field("Text", fmt::format("{}", text));
  console::print_field("Images", fmt::format("{}", images));
  console::print_field("Files", fmt::format("{}", files));

  console::print_section("Items");
  for (const auto& view : views) {
    const std::string_view word = model::as_str(view.type);
    const std::string type = console::pad_right(console::paint(type_color(view.type), word), 7);
    // The pattern gives 4+1+2+1+2+1+2+1+2 = 16 characters; padding keeps the labels aligned if the
    // text is shorter.
    const std::string when =
        console::pad_right(util::format_local(view.updated_at, "%Y-%m-%d %H:%M"), 16);
    // The id goes through console_text before paint adds its colour codes, so those codes are not
    // filtered with it.
    console::print_line(fmt::format(
        "{}  {}  {}  {}", console::paint("90", console::console_text(console::short_id(view.id))),
        type, when, console::console_text(item_label(view))));
  }
  return {};
}

}  // namespace ferrylo::cli
