// The microphone port as the audio tool configures it (mono, 16-bit, its queue), opened straight
// from the audio library for tests of the back ends.
#pragma once

#include "audio/AL_procs.h"
#include "audio/al.h"

inline ALport openMicrophone() {
    ALconfig config = ALnewconfig();
    ALsetchannels(config, 1);
    ALsetqueuesize(config, kQueueSamples);
    ALsetwidth(config, 2);
    ALport port = ALopenport("microphone", "r", config);
    ALfreeconfig(config);
    return port;
}
