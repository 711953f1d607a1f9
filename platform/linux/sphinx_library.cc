/*
 * Loads PocketSphinx at run time and looks up each function by name, filling one table of pointers
 * that callers use instead of linked calls. The table is handed out only when every lookup
 * succeeded, so a caller holding a non-null pointer can use each member without checking it.
 */
#include "platform/linux/sphinx_library.h"

#include <dlfcn.h>
#include <sphinxbase/err.h>

#include <cstdio>

namespace halvora {
namespace {

// The run-time name Debian's libpocketsphinx3 installs.
constexpr const char* kLibraryName = "libpocketsphinx.so.3";

template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
  // The cast takes its type from the variable passed in and checks nothing, so the name and the
  // member must belong to the same function.
  function = reinterpret_cast<Function>(dlsym(handle, name));
  return function != nullptr;
}

const SphinxLibrary* open() {
  // Never closed: decoders live until the process exits.
  void* handle = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return nullptr;
  decltype(&::err_set_logfp) setLog = nullptr;
  static SphinxLibrary library;
  // The chain stops at the first missing name, leaving later members null; the partly filled table
  // is then withheld.
  bool found = resolve(handle, "err_set_logfp", setLog) &&
               resolve(handle, "ps_args", library.ps_args) &&
               resolve(handle, "ps_init", library.ps_init) &&
               resolve(handle, "cmd_ln_parse_r", library.cmd_ln_parse_r) &&
               resolve(handle, "cmd_ln_free_r", library.cmd_ln_free_r) &&
               resolve(handle, "ps_start_utt", library.ps_start_utt) &&
               resolve(handle, "ps_end_utt", library.ps_end_utt) &&
               resolve(handle, "ps_process_raw", library.ps_process_raw) &&
               resolve(handle, "ps_get_in_speech", library.ps_get_in_speech) &&
               resolve(handle, "ps_get_hyp", library.ps_get_hyp) &&
               resolve(handle, "ps_get_n_frames", library.ps_get_n_frames) &&
               resolve(handle, "ps_seg_iter", library.ps_seg_iter) &&
               resolve(handle, "ps_seg_next", library.ps_seg_next) &&
               resolve(handle, "ps_seg_word", library.ps_seg_word) &&
               resolve(handle, "ps_seg_frames", library.ps_seg_frames) &&
               resolve(handle, "ps_get_feat", library.ps_get_feat) &&
               resolve(handle, "cmn_live_set", library.cmn_live_set) &&
               resolve(handle, "cmn_live_update", library.cmn_live_update) &&
               resolve(handle, "cmn_live_get", library.cmn_live_get);
  if (!found) return nullptr;
  // Runs before the table is handed out, so no decoder call can log first.
  setLog(nullptr);
  return &library;
}

}  // namespace

const SphinxLibrary* sphinxLibrary() {
  // Initialised once, so a failure is remembered too: a library installed later is not noticed
  // until the process restarts.
  static const SphinxLibrary* const library = open();
  return library;
}

}  // namespace halvora
