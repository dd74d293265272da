/*
 * Turns a MessageType into its name for logs and signed text. It looks up the numeric value in a
 * table built at static initialisation. Codes missing from the table, such as PAD_DIE, PAD_KILL,
 * PAD_END and PAD_QUIT, fall back to a decimal form.
 */
#include <unordered_map>

#include "pad/messagetype.h"

namespace mervo {

namespace {
// Built once, before main runs.
const std::unordered_map<std::uint16_t, const char*> kMessageTypeNames = {
    {0, "TEXT"},           {1, "BINARY"},         {66, "MSG"},           {67, "MSG_ACK"},
    {180, "KEY_INIT"},     {181, "KEY_REPLY"},    {183, "KEY_ERROR"},    {255, "PAD_GLOBAL_ERROR"},
    {667, "PAD_OFFLINE"},  {1000, "PAD_INIT"},    {1011, "PAD_UNLOCK"},  {1012, "PAD_NEWCONFIG"},
    {1020, "PAD_CHECKVPN"}, {2000, "ABREQUEST"},  {2001, "ABREPLY"},     {2002, "ABSEARCH"},
    {2003, "ABSEARCHREPLY"}, {2010, "ABSAVE"},    {2011, "ABSAVEREPLY"}, {2020, "ABDELETE"},
    {2021, "ABDELETEREPLY"}, {3000, "PAD_STATUS"},
};
}  // namespace

// For example, MessageType 66 gives "MSG", while 1300 is not in the table and gives
// "MessageType(1300)".
std::string String(MessageType code) {
  auto value = static_cast<std::uint16_t>(code);
  if (auto it = kMessageTypeNames.find(value); it != kMessageTypeNames.end()) return it->second;
  return "MessageType(" + std::to_string(value) + ")";
}

}  // namespace mervo
