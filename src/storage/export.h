#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "model/stored_item.h"
#include "platform/folders.h"
#include "storage/storage.h"
#include "util/error.h"

// Reading an item's content, exporting it to the Downloads folder and opening it with the
// desktop's default application. None of these changes the store or takes its write lock.
namespace ferrylo::storage {

// The whole text of a text item's note; none for an id that is not stored and for image and file
// items. A note that is missing, unreadable or not UTF-8 is an I/O error.
Result<std::optional<std::string>> read_item_text(const Storage& storage, std::string_view id);

// The name an exported item is written under before collisions: its cleaned name, else the
// bundle's or its type's fallback name.
std::string export_file_name(const model::StoredItem& item);

// Copies the item's content into the Downloads folder (created when missing) under
// export_file_name, or "{stem} ({n}).{extension}" / "{stem} ({n})" for n = 2, 3, ... when that
// is taken, and gives the written path. The target is created exclusively, so nothing that
// stands there (a file, a symbolic link) is written through or over; a failed copy removes it.
// An id that is not stored writes nothing and gives the empty text. Failures: "Unable to
// resolve Downloads directory", else the I/O error.
Result<std::string> export_item(const Storage& storage, std::string_view id,
                                const platform::FolderEnv& env = platform::system_folder_env());

// Opens the item's content file with the desktop's default application: starts "xdg-open" with
// the absolute path as its one argument and does not wait for it. An id that is not stored does
// nothing. A program that cannot be started is an I/O error; how xdg-open ends is not reported.
Status open_item(const Storage& storage, std::string_view id);

}  // namespace ferrylo::storage
