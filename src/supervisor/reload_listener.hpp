// What starts a reload: SIGHUP, and with "watch" a change in the configuration file's folder.
//
// block_reload_signal runs on the main thread before any other thread exists, so that every
// thread inherits the blocked SIGHUP and none can take its default action; the listener's
// thread alone then takes it, through a signalfd. A burst of SIGHUPs is one pending signal while
// a reload runs: reloads run one at a time, with at most one more after the one running.
//
// The watch follows the folder, not the file (inotify), because a Kubernetes Secret or ConfigMap
// volume changes by renaming the `..data` link in the folder: the file's own name is a link
// through it and never changes. A rename of `..data`, and a rename or a write (closed) of the
// file's name, start a reload; events that arrive together start one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "platform/thread.hpp"

// Blocks SIGHUP in the calling thread (and so in every thread it starts afterwards).
Error block_reload_signal();

class ReloadListener {
 public:
  // Starts the listener's thread, which calls `reload` for each SIGHUP (and, with `watch`, for
  // each change of `path` in its folder), one call at a time. SIGHUP must be blocked already.
  static Error start(const std::string& path, bool watch, std::function<void()> reload,
                     std::unique_ptr<ReloadListener>* out);
  // Ends the thread (after a reload it is running) and closes its descriptors.
  ~ReloadListener();
  ReloadListener(const ReloadListener&) = delete;
  ReloadListener& operator=(const ReloadListener&) = delete;

 private:
  ReloadListener() = default;
  void run();
  // Reads every inotify event waiting; true when one of them names the file or `..data`.
  bool config_changed();

  int signal_fd_ = -1;
  int watch_fd_ = -1;  // -1 without "watch"
  int stop_fd_ = -1;   // an eventfd
  std::string name_;   // the file's name in its folder
  std::function<void()> reload_;
  Thread thread_;
};
