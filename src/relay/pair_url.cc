/*
 * Builds the pairing page's link by appending the token as a query to a build-time address.
 */
#include "relay/pair_url.h"

#include "build_config.h"
#include "relay/query.h"

namespace ferrylo::relay {

const std::string_view PAIR_PAGE_URL = FERRYLO_PAIR_PAGE_URL;

std::string pair_url(std::string_view token) {
  return std::string(PAIR_PAGE_URL) + "?" + build_query({{"token", token}});
}

}  // namespace ferrylo::relay
