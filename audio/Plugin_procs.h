// Audio frames and payloads: capturing, encoding and sending one frame per 100 ms, and the
// receive path that checks, counts, decodes and plays every datagram through its sender's port.
#pragma once

#include <atomic>
#include <cstdint>

#include "audio/adpcm.h"
#include "audio/payload.h"
#include "lib/application.h"

// Shared with the window: 1 while the user sends, and the chosen payload type. Written by the
// main thread, read by the sending thread before each frame.
extern std::atomic<int> current_state;
extern std::atomic<int> code_type;
// The tool's attachment; set before the sending thread starts.
extern ZefApp* zefapp;
// Set once when the tool quits: the sending thread sends nothing more.
extern std::atomic<bool> sendingStopped;

// The ADPCM state of the frames the tool sends.
extern AdpcmState& adpcmsendstate;
// Where each sender's last ADPCM frame ended.
extern AdpcmState adpcmstates[100];

// The GSM states of the frames sent and of every sender's frames received start afresh (each is
// made when first used) / are released.
void gsm_init();
void gsm_close();
void initADPCMstates();
void init_audio_output_ports();
void close_audio_output_ports();
void CleanupPlugin();

// The sending thread's body: opens the microphone, then sends one frame per 100 ms while the
// user sends, until the tool quits. Each talk (START, or START again after STOP) begins with
// audio captured after the thread saw it start: what the microphone kept from before is dropped.
void SendFrame();
// STOP: the state becomes 0 and one PT_STOP goes to every other member. A frame being sent goes
// out before it; a frame whose capture began before it is dropped, so that nothing follows the
// PT_STOP (a frame after it would open the sender's output again at every receiver and start its
// statistics afresh) and no audio from before a START goes out after it.
void stopTalking();
// Stops the sending thread's sending: when this returns, the thread sends nothing more (a frame
// it was sending has gone out). The thread itself may stay blocked in a microphone read.
void stopSending();
// Capture one frame, encode it, send it to every other member; false when nothing was sent (no
// microphone, or the user stopped sending or the tool quit since the capture began: then nothing
// is encoded).
bool SendGSMFrame();
bool SendADPCMFrame();
bool SendPCMFrame();

// Handles one received datagram: header (12 bytes), payload behind it, payload length. A
// datagram beyond its sender's budget, or a STOP outside the sender's stream, is dropped and
// counted (audio/admission.h). Nothing waits for a port: a frame its sender's port has no room
// for waits in the receive path (two at most per sender; more are dropped and counted) until
// PlayWaitingFrames finds room.
void ProcessPluginMessage(const uint8_t* header, const uint8_t* payload, int length);
// Writes waiting frames to their ports as far as they have room now; true while some still
// wait (the caller comes back soon, every 10 ms or so).
bool PlayWaitingFrames();
// Closes sender i's port and opens it afresh, dropping what was queued for it.
void reset_out_port(int i);

// Encoders of one frame of 800 samples (audio/payload.h), exposed for tests and benchmarks:
// GSM goes on from the sending stream's state, ADPCM from state.
void EncodeGSM(const int16_t* samples, uint8_t* payload);
void EncodeADPCM(const int16_t* samples, uint8_t* payload, AdpcmState& state);
void EncodePCM(const int16_t* samples, uint8_t* payload);
