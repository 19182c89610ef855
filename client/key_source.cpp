#include "key_source.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "auth_messages.hpp"
#include "platform/file.hpp"

namespace relay_client {

std::string key_from_file_content(std::string_view content) {
  // "\r\n" is tested first: such content also ends in "\n", and the other branch would leave the
  // "\r" in the key. "ab\n\n" becomes "ab\n".
  if (content.ends_with("\r\n")) {
    content.remove_suffix(2);
  } else if (content.ends_with("\n")) {
    content.remove_suffix(1);
  }
  return std::string(content);
}

Error load_key(const std::string& key_file, const char* env_value, std::string* key,
               std::string* warning) {
  warning->clear();
  std::string loaded;
  if (!key_file.empty()) {
    std::string content;
    if (Error err = read_file(key_file, &content); !err.ok()) {
      return Error::msg("cannot read the key file: " + err.text() +
                        "; give a readable file to --key-file");
    }
    loaded = key_from_file_content(content);
    struct stat st {};
    const OthersAccess others =
        ::stat(key_file.c_str(), &st) == 0 ? others_access(st.st_mode) : OthersAccess::kNone;
    if (others != OthersAccess::kNone) {
      *warning = "the key file " + key_file + " may be " +
                 (others == OthersAccess::kRead ? "read" : "changed") +
                 " by other users of this machine; restrict it with chmod 600 " + key_file;
    }
  } else if (env_value != nullptr) {
    loaded = env_value;
  } else {
    return Error::msg("no key: set the environment variable " + std::string(kKeyVariable) +
                      " to the service key, or give a file that holds it with --key-file PATH");
  }
  if (loaded.empty()) {
    // The relay would compare it with its own key, and no service that needs a key has an
    // empty one: an empty key is a mistake in what the client was given.
    return Error::msg(key_file.empty()
                          ? "the key is empty: " + std::string(kKeyVariable) +
                                " is set to nothing; set it to the service key"
                          : "the key file " + key_file +
                                " is empty (a line end alone counts as empty); write the "
                                "service key in it");
  }
  if (!is_valid_utf8(loaded)) {
    return Error::msg(std::string(key_file.empty() ? kKeyVariable : "the key file") +
                      ": the key is not valid UTF-8 text; the relay reads it as JSON text");
  }
  *key = std::move(loaded);
  return {};
}

}  // namespace relay_client
