#pragma once

// How the recogniser drives PocketSphinx. The benchmark's bare decoder takes
// the same settings, so that the two decode alike.

#include <cstddef>

namespace halvora {

// Decoder options, measured on goforward.raw and the librivox clips of
// pocketsphinx-testdata with two seconds of silence between them:
// - No second passes (-fwdflat no -bestpath no): ps_end_utt took 100 to
//   450 ms with them and 1 to 25 ms without; the word error rate was the same
//   (25 % either way). The final result follows the pause at once.
// - Speech threshold 3.0 (default 2.0): cut a false start on the onset of
//   background noise and did not change what was recognised.
// - End of utterance after 0.6 s of silence: reading pauses inside sentences
//   last up to 0.3 s (a 0.3 s setting split the clips mid-sentence, 0.4 s no
//   longer did); 0.6 s keeps twice that margin for dictation's hesitations
//   while the final arrives about 0.6 s after the speaker stops.
inline const char* const kDecoderOptions[] = {
    "-fwdflat", "no", "-bestpath", "no", "-vad_threshold", "3.0", "-vad_postspeech", "60",
};

// The decoder's sample rate; the resampler converts every microphone to it.
inline constexpr double kDecoderRate = 16000;

// An utterance that runs on without a pause is closed after 20 s of speech.
// Dictation rarely goes that long without a 0.6 s pause; decoding cost and
// memory grow with the utterance (99 s grew the decoder by 43 MB), and the
// speaker sees a final result at least this often.
inline constexpr size_t kMaxUtteranceSamples = 20 * 16000;

// Samples per decoder call: how often the voice detector and the partial
// hypothesis are looked at (32 ms).
inline constexpr size_t kPieceSamples = 512;

// The worker wakes when a whole decoder call's worth of audio is there, not
// for every buffer: a sound server may deliver one every 20 ms. Half a sample
// short, as sums of durations are inexact.
inline constexpr double kPieceSeconds = (static_cast<double>(kPieceSamples) - 0.5) / kDecoderRate;

// The decoder's cepstral means are brought up to date every this many decoder
// calls in speech (2 s of it), and at the end of every utterance, until an
// utterance with kMinRememberedFrames has ended. Words wrong
// on the librivox clips (halvora-bench-channel), first sentence with nothing
// remembered / with the other clips' means / after the other clips in one
// dictation: never 36.6 / 23.9 / 25.4 %; counting every call, every 32 or 64
// calls 31.0 / 22.5 %, every 128 36.6 / 23.9 % (most sentences end before
// it); counting calls in speech, every 32 28.2 / 22.5 / 26.8 %, every 64
// 31.0 / 22.5 / 26.8 %, and through the process 28.2 / 23.9 % (counting every
// call, the process's first sentence got 40.8 %). Updating in every utterance,
// not only until one is trusted, left a later utterance at 26.8 % (25.4 % now).
inline constexpr size_t kMeansUpdateCalls = 64;

// An utterance whose decoder frames (10 ms each, speech and the voice
// detector's margins around it, 0.8 s together) number at least this many
// leaves means worth remembering for the microphone: about 0.7 s of speech.
// A cough or a door is shorter.
inline constexpr int kMinRememberedFrames = 150;

// How far the decoder may fall behind the microphone before the task ends
// with an error: a busy machine or a stalled host only delays the transcript
// up to this point. Held at the decoder's rate, a minute costs about 2 MB.
inline constexpr double kMaxBacklogSeconds = 5 * 60;

}  // namespace halvora
