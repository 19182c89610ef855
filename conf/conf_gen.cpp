/*
 * Turns a port range and an address into a configuration with fresh keys, and puts text on disk.
 * The parse functions fill a GenRequest, each changing it only once its text has passed; generate
 * then walks the range and asks random_key for a new key at each port. When either of those two
 * fails, its output string stays untouched. write_new_file knows nothing of the format: it takes
 * any bytes.
 */
#include "conf_gen.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/ascii.hpp"
#include "platform/fd_io.hpp"
#include "platform/node_addr.hpp"
#include "platform/bind_address.hpp"

namespace relay_conf {

namespace {

bool read_port(std::string_view text, int64_t* out) {
  const std::optional<uint16_t> port = parse_fixed_port(text);
  if (!port) return false;
  *out = *port;
  return true;
}

}  // namespace

Error parse_port_range(std::string_view text, GenRequest* out) {
  const size_t dash = text.find('-');
  const std::string_view a = text.substr(0, dash);
  // A single port stands for both ends: "9000" gives 9000 to 9000. The split is at the first dash,
  // so "1-2-3" leaves "2-3" as the last port.
  const std::string_view b = dash == std::string_view::npos ? a : text.substr(dash + 1);
  int64_t first = 0;
  int64_t last = 0;
  if (!read_port(a, &first) || !read_port(b, &last) || first > last) {
    return Error::msg("--ports: " + quoted(text) +
                      " is not a port range; give FIRST-LAST (or one port), each from 1 to "
                      "65535, FIRST not above LAST");
  }
  out->first_port = first;
  out->last_port = last;
  return {};
}

Error parse_gen_ip(std::string_view text, GenRequest* out) {
  // An address a service binds as given: neither no address nor a multicast one.
  const std::optional<uint32_t> ip = effective_bind_ip(parse_bind_ip(text));
  if (!ip) {
    return Error::msg("--ip: " + quoted(text) +
                      " is not an IPv4 address of a host (such as 192.0.2.10), nor 0.0.0.0 "
                      "for every address");
  }
  out->ip = NodeAddr{*ip, 0}.ip_text();
  return {};
}

Error random_key(std::string* out) {
  unsigned char raw[kKeyRandomBytes];
  size_t got = 0;
  // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so this goes
  // on until raw is full.
  while (got < sizeof(raw)) {
    const ssize_t r = ::getrandom(raw + got, sizeof(raw) - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::from_errno("getrandom", errno);
    }
    got += static_cast<size_t>(r);
  }
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string key;
  uint32_t acc = 0;
  int bits = 0;
  for (const unsigned char byte : raw) {
    acc = (acc << 8) | byte;
    bits += 8;
    // Takes six bits at a time, oldest first. At most 12 are waiting (4 left over plus 8 new), so
    // bits that shift out of the top of acc have already been used.
    while (bits >= 6) {
      bits -= 6;
      key += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  // 256 bits make 42 whole characters and leave 4 bits; these move up by 2, with zeros below, to
  // give the 43rd.
  if (bits > 0) key += kAlphabet[(acc << (6 - bits)) & 0x3F];
  *out = std::move(key);
  return {};
}

Error generate(const GenRequest& req, std::string* out) {
  // The address (digits and dots) and the keys (base64url) need no JSON escaping.
  std::string text = "{\n  \"services\": [\n";
  for (int64_t port = req.first_port; port <= req.last_port; ++port) {
    std::string key;
    if (Error err = random_key(&key); !err.ok()) return err;
    text += "    {\"port\": " + std::to_string(port) + ", \"ip\": \"" + req.ip + "\", \"key\": \"" +
            key + "\"}";
    text += port < req.last_port ? ",\n" : "\n";
  }
  text += "  ]\n}\n";
  *out = std::move(text);
  return {};
}

Error write_new_file(const std::string& path, std::string_view bytes) {
  int fd;
  do {
    // O_EXCL makes the test for an existing path and the creation one step; a symbolic link at the
    // path counts as existing.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == EEXIST) {
      return Error::msg("create " + path + ": the file exists; it is never overwritten (keys "
                        "would be lost), so give a new path or remove it first");
    }
    return Error::from_errno("create " + path, errno);
  }
  Error err;
  // The umask may have taken bits away, never added any; make sure of 0600 all the same.
  if (::fchmod(fd, 0600) != 0) err = Error::from_errno("chmod " + path, errno);
  if (err.ok()) {
    if (Error w = write_all(fd, bytes); !w.ok()) err = Error::from_errno("write " + path, w.sys_errno());
  }
  if (err.ok() && ::fsync(fd) != 0) err = Error::from_errno("fsync " + path, errno);
  if (::close(fd) != 0 && err.ok()) err = Error::from_errno("close " + path, errno);
  // A failed open has returned above, so a file that was already there is not removed.
  if (!err.ok()) ::unlink(path.c_str());
  return err;
}

}  // namespace relay_conf
