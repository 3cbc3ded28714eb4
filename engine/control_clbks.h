// Session callbacks: the framework's session events and the attached applications' requests,
// each turned into changes of the session table.
#pragma once

#include "lib/wire.h"

void zefSessionNewFromServer(int number, MemberRecord record);
void zefSessionNewPartFromServer(MemberRecord record);
void zefSessionDeletePartFromServer(const MemberRecord& record);
void zefSessionReset();
void zefSessionInit();
int zefSessionCreate();
// Switches the recorder feed of this host's tools: on sends TAG_DATABASE_START to every attached
// tool (and every tool that attaches later gets it), off sends TAG_DATABASE_STOP. Asking for the
// state the feed is already in sends nothing.
void setRecording(bool on);

// Attaches the application on connection fd (a new connection whose first message is the
// attach) in the lowest free slot; 1 when fd moved into it, 0 when no slot is free (fd stays the
// caller's). The caller has checked that the attach payload holds the 2-byte port.
int newClbAppAttach(int fd, const ControlHeader& header, const uint8_t* payload, int length);
void appClbAppDettach(int slot, const ControlHeader& header, const uint8_t* payload, int length);
// The caller has checked that the payload reaches past the destination field.
void appClbAppData(int slot, const ControlHeader& header, const uint8_t* payload, int length);
