#pragma once

#include <string>
#include <string_view>

#include "storage/connection.h"
#include "storage/pairing_record.h"
#include "util/error.h"

namespace ferrylo::storage {

// The single pairing row, created first when there is none (so it exists after every open).
Result<PairingRecord> load_or_create_pairing(Connection& db);

// Stores a fresh token and returns it; the device id and display name stay.
Result<std::string> rotate_pairing_token(Connection& db);

// Stores the text unchanged: no check of form, length or emptiness.
Status save_pairing_token(Connection& db, std::string token);

// Sets the token of every pairing row (there is one in an opened store).
Status update_pairing_token(Connection& db, std::string_view token);

// "HX-" and three groups of four random upper-case letters and digits, e.g. "HX-4KQZ-R2PA-7HXE".
std::string new_pairing_token();

}  // namespace ferrylo::storage
