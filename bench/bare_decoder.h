#pragma once

// PocketSphinx alone, on the installed en-US model at the process's own
// decoder options: what the benchmarks measure the process against.

#include <pocketsphinx.h>

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/sphinx_model.h"
#include "platform/linux/sphinx_settings.h"

namespace halvora::bench {

// The caller frees it with ps_free(); null when the model is missing or the
// decoder does not load.
inline ps_decoder_t* openBareDecoder() {
  std::optional<SphinxModel> model = findSphinxModel(kSphinxModelRoot, "en_US");
  if (!model) return nullptr;
  std::vector<std::string> args = {"-hmm",  model->acousticModel, "-lm", model->languageModel,
                                   "-dict", model->dictionary};
  args.insert(args.end(), std::begin(kDecoderOptions), std::end(kDecoderOptions));
  std::vector<char*> cargs;
  for (std::string& arg : args) cargs.push_back(arg.data());
  cmd_ln_t* config =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(cargs.size()), cargs.data(), FALSE);
  if (config == nullptr) return nullptr;
  // The decoder holds its own reference to the configuration.
  ps_decoder_t* ps = ps_init(config);
  cmd_ln_free_r(config);
  return ps;
}

}  // namespace halvora::bench
