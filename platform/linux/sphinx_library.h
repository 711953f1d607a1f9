#pragma once

// PocketSphinx, opened when the first model loads rather than linked: the
// library and what it pulls in (BLAS, LAPACK, the Fortran runtime) took a
// quarter of every start of the process, and the probe and the self-check
// never decode.

#include <pocketsphinx.h>
#include <sphinxbase/cmn.h>
#include <sphinxbase/feat.h>

namespace halvora {

// The decoder calls the recogniser makes, under the library's own names.
struct SphinxLibrary {
  decltype(&::ps_args) ps_args;
  decltype(&::ps_init) ps_init;
  decltype(&::cmd_ln_parse_r) cmd_ln_parse_r;
  decltype(&::cmd_ln_free_r) cmd_ln_free_r;
  decltype(&::ps_start_utt) ps_start_utt;
  decltype(&::ps_end_utt) ps_end_utt;
  decltype(&::ps_process_raw) ps_process_raw;
  decltype(&::ps_get_in_speech) ps_get_in_speech;
  decltype(&::ps_get_hyp) ps_get_hyp;
  decltype(&::ps_get_n_frames) ps_get_n_frames;
  // The hypothesis word by word, with its frames; ps_seg_next frees the
  // iterator at the end.
  decltype(&::ps_seg_iter) ps_seg_iter;
  decltype(&::ps_seg_next) ps_seg_next;
  decltype(&::ps_seg_word) ps_seg_word;
  decltype(&::ps_seg_frames) ps_seg_frames;
  // The live cepstral mean normalisation, on ps_get_feat(ps)->cmn_struct.
  decltype(&::ps_get_feat) ps_get_feat;
  decltype(&::cmn_live_set) cmn_live_set;
  decltype(&::cmn_live_update) cmn_live_update;
  decltype(&::cmn_live_get) cmn_live_get;
};

// Opens the library on the first call, with its log silenced (it would write
// to standard error). Null when the library or one of its functions is
// missing. Thread-safe; the library stays loaded.
const SphinxLibrary* sphinxLibrary();

}  // namespace halvora
