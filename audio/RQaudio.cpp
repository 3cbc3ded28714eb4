// RQaudio: the audio tool's application shell: start-up, the window and its controls, the
// sending thread, the receive work procedure inside the toolkit's loop, and the orderly quit.
#include <Xm/CascadeB.h>
#include <Xm/MainW.h>
#include <Xm/PanedW.h>
#include <Xm/Protocols.h>
#include <Xm/PushB.h>
#include <Xm/RowColumn.h>
#include <Xm/Scale.h>
#include <Xm/Xm.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/AL_procs.h"
#include "audio/Plugin_procs.h"
#include "audio/UserData.h"
#include "audio/admission.h"
#include "audio/process_name.h"
#include "audio/receive.h"
#include "audio/stat_window.h"
#include "lib/application.h"
#include "lib/multicast.h"

namespace {

constexpr int kDataPort = 12567;
constexpr long kPollMicroseconds = 100;
constexpr unsigned long kWaitingPollMs = 10;

XtAppContext app;
Widget toplevel;
Widget start_but;
Widget stop_but;
XtWorkProcId recworkproc = 0;
std::thread::id send_pid;
bool sendThreadStarted = false;

// The receive work procedure runs only while a socket has something to read; otherwise input
// handlers watch the two sockets and bring it back. Exactly one of the two is installed.
XtInputId dataInput = 0;
XtInputId engineInput = 0;

String fallbacks[] = {
    const_cast<char*>("*fontList: -*-helvetica-bold-r-normal--14-*-*-*-*-*-*-*=charset"),
    const_cast<char*>("*background: gray75"),
    nullptr,
};

Boolean recWorkProc(XtPointer);
void watchSockets();

// Input handler: a socket became readable; the work procedure takes over until both are drained.
void socketReadable(XtPointer, int*, XtInputId*) {
    XtRemoveInput(dataInput);
    XtRemoveInput(engineInput);
    dataInput = engineInput = 0;
    recworkproc = XtAppAddWorkProc(app, recWorkProc, nullptr);
}

void watchSockets() {
    dataInput =
        XtAppAddInput(app, zefapp->dataSocket, XtPointer(XtInputReadMask), socketReadable, nullptr);
    engineInput = XtAppAddInput(app, zefapp->engineSocket, XtPointer(XtInputReadMask),
                                socketReadable, nullptr);
}

// Frames waiting for room in their sender's port are tried again on this timer, while any wait.
XtIntervalId waitingTimer = 0;

void playWaiting(XtPointer, XtIntervalId*) {
    waitingTimer = 0;
    if (PlayWaitingFrames())
        waitingTimer = XtAppAddTimeOut(app, kWaitingPollMs, playWaiting, nullptr);
}

// One run of the receive work: a bounded batch of control messages and datagrams. Returns True
// (and hands over to the input handlers) when nothing was ready.
Boolean recWorkProc(XtPointer) {
    const bool ready = receiveBatch(zefapp, kPollMicroseconds);
    if (PlayWaitingFrames() && !waitingTimer)
        waitingTimer = XtAppAddTimeOut(app, kWaitingPollMs, playWaiting, nullptr);
    if (!ready) {
        recworkproc = 0;
        watchSockets();
        return True;
    }
    return False;
}

// Sends one PT_STOP to every other member.
void sendStop() {
    zefAppSendData(zefapp, -1, PT_STOP, nullptr, 0);
}

void QuitApplication() {
    if (recworkproc) XtRemoveWorkProc(recworkproc);
    if (dataInput) XtRemoveInput(dataInput);
    if (engineInput) XtRemoveInput(engineInput);
    if (waitingTimer) XtRemoveTimeOut(waitingTimer);
    recworkproc = dataInput = engineInput = 0;
    waitingTimer = 0;
    // From here on the sending thread encodes and sends nothing: a frame it is encoding or
    // sending completes first, and it checks the flag before every frame. Only then are the
    // encoder states released.
    if (sendThreadStarted) stopSending();
    gsm_close();
    CleanupPlugin();
    close_audio_output_ports();
    // A recorded session keeps what the statistics window would have shown at the end, and
    // what the receive path dropped per sender.
    audioBackend().keepText("statistics.txt", statGetInfo());
    audioBackend().keepText("dropped.txt", droppedText());
    if (current_state.load(std::memory_order_relaxed) == 1) sendStop();
    zefAppDettach(zefapp);
    std::fflush(nullptr);
    // The sending thread may still sit in a microphone read; ending the process ends it without
    // running static destructors under its feet.
    _exit(0);
}

void start_pushed(Widget, XtPointer, XtPointer) {
    if (current_state.load(std::memory_order_relaxed) != 0) return;
    current_state.store(1, std::memory_order_relaxed);
    XtSetSensitive(start_but, False);
    XtSetSensitive(stop_but, True);
}

void stop_pushed(Widget, XtPointer, XtPointer) {
    if (current_state.load(std::memory_order_relaxed) != 1) return;
    stopTalking();
    XtSetSensitive(stop_but, False);
    XtSetSensitive(start_but, True);
}

void scale_change(Widget, XtPointer, XtPointer callData) {
    VolumeChange(static_cast<XmScaleCallbackStruct*>(callData)->value);
}

void mic_scale_change(Widget, XtPointer, XtPointer callData) {
    SetMicGain(255 - micLevelFor(static_cast<XmScaleCallbackStruct*>(callData)->value));
}

void file_menu(Widget, XtPointer clientData, XtPointer) {
    switch (reinterpret_cast<intptr_t>(clientData)) {
        case 0:
            statShowDlg(toplevel);
            break;
        case 1:
            QuitApplication();
            break;
        default:
            break;
    }
}

void option_cb(Widget, XtPointer clientData, XtPointer) {
    switch (reinterpret_cast<intptr_t>(clientData)) {
        case 0:
            code_type.store(PT_GSM, std::memory_order_relaxed);
            break;
        case 1:
            code_type.store(PT_ADPCM, std::memory_order_relaxed);
            break;
        case 2:
            code_type.store(PT_PCM, std::memory_order_relaxed);
            break;
        default:
            break;
    }
}

void closeRequested(Widget, XtPointer, XtPointer) {
    QuitApplication();
}

// A compound string for a label, released when it goes out of scope.
struct Label {
    XmString s;
    explicit Label(const char* text) : s(XmStringCreateLocalized(const_cast<char*>(text))) {}
    ~Label() { XmStringFree(s); }
    operator XmString() const { return s; }
};

void buildWindow() {
    Widget main_w = XtVaCreateWidget("main_w", xmMainWindowWidgetClass, toplevel, nullptr);

    Label file("File");
    Widget menubar = XmVaCreateSimpleMenuBar(main_w, const_cast<char*>("menubar"),
                                             XmVaCASCADEBUTTON, XmString(file), 'F', nullptr);
    {
        Label statistics("Statistics"), exit("Exit"), ctrlC("Ctrl+C");
        XmVaCreateSimplePulldownMenu(menubar, const_cast<char*>("file_menu"), 0, file_menu,
                                     XmVaPUSHBUTTON, XmString(statistics), 'S', nullptr, nullptr,
                                     XmVaPUSHBUTTON, XmString(exit), 'E', "Ctrl<Key>c",
                                     XmString(ctrlC), nullptr);
    }

    Widget toprowcol = XtVaCreateWidget("toprowcol", xmPanedWindowWidgetClass, main_w, nullptr);
    Widget rowcol = XtVaCreateWidget("rowcol", xmRowColumnWidgetClass, toprowcol, XmNorientation,
                                     XmHORIZONTAL, nullptr);
    {
        Label start("START"), stop("STOP");
        start_but = XtVaCreateManagedWidget("start", xmPushButtonWidgetClass, rowcol, XmNwidth, 100,
                                            XmNalignment, XmALIGNMENT_CENTER, XmNlabelString,
                                            XmString(start), nullptr);
        stop_but = XtVaCreateManagedWidget("stop", xmPushButtonWidgetClass, rowcol, XmNlabelString,
                                           XmString(stop), nullptr);
    }
    XtSetSensitive(stop_but, False);
    XtAddCallback(start_but, XmNactivateCallback, start_pushed, nullptr);
    XtAddCallback(stop_but, XmNactivateCallback, stop_pushed, nullptr);

    {
        Label compression("Compression:"), gsm("GSM"), adpcm("ADPCM"), pcm("PCM");
        Widget option_menu = XmVaCreateSimpleOptionMenu(
            toprowcol, const_cast<char*>("option_menu"), XmString(compression), 'C', 0, option_cb,
            XmVaPUSHBUTTON, XmString(gsm), 'G', nullptr, nullptr, XmVaPUSHBUTTON, XmString(adpcm),
            'A', nullptr, nullptr, XmVaPUSHBUTTON, XmString(pcm), 'P', nullptr, nullptr, nullptr);
        XtManageChild(option_menu);
    }
    XtManageChild(rowcol);

    auto scale = [&](const char* name, const char* title, XtCallbackProc callback) {
        Widget w = XtVaCreateManagedWidget(
            name, xmScaleWidgetClass, toprowcol, XtVaTypedArg, XmNtitleString, XmRString, title,
            int(std::strlen(title) + 1), XmNorientation, XmHORIZONTAL, XmNminimum, 0, XmNmaximum,
            100, XmNvalue, 50, XmNshowValue, True, nullptr);
        XtAddCallback(w, XmNvalueChangedCallback, callback, nullptr);
    };
    scale("scale", "Volume", scale_change);
    scale("mic_scale", "Microphone", mic_scale_change);

    XtManageChild(menubar);
    XtManageChild(toprowcol);
    XtManageChild(main_w);
}

// Raises the calling thread's priority where the system allows it; a refusal changes nothing.
void raisePriority() {
    setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -10);
}

}  // namespace

int main(int argc, char** argv) {
    nameProcess(argc, argv);
    multicast.store(0);
    signal(SIGCHLD, SIG_IGN);
    InitAudio();
    init_audio_output_ports();
    initADPCMstates();
    VolumeChange(50);
    SetMicGain(127);
    current_state.store(0);
    gsm_init();

    // Started with an empty argument list, the toolkit still needs a program name.
    char name[] = "RQaudio";
    char* fallbackArgv[] = {name, nullptr};
    if (argc < 1 || !argv[0] || !argv[0][0]) {
        argc = 1;
        argv = fallbackArgv;
    }
    toplevel = XtVaAppInitialize(&app, "Audio plugin", nullptr, 0, &argc, argv, fallbacks, nullptr);
    XtVaSetValues(toplevel, XmNiconName, "ZEF Audio Tool", XmNdeleteResponse, XmDO_NOTHING,
                  nullptr);
    // Closing the window through the window manager ends the tool as File > Exit does, instead
    // of leaving it attached (and perhaps sending) with no window to stop it.
    Atom deleteWindow =
        XmInternAtom(XtDisplay(toplevel), const_cast<char*>("WM_DELETE_WINDOW"), False);
    XmAddWMProtocolCallback(toplevel, deleteWindow, closeRequested, nullptr);
    buildWindow();
    XtRealizeWidget(toplevel);

    zefapp = zefAppAttach(kDataPort);
    if (!zefapp) {
        std::fputs("\nApplication already started. Exiting...\n", stderr);
        std::fflush(nullptr);
        _exit(0);  // as every end of the tool: no static destructors with the toolkit still up
    }
    zefAppAddCallback(zefapp, APP_CB_QUIT, AppNotice(QuitApplication));
    enlargeReceiveBuffer(zefapp);

    try {
        std::thread sender([] {
            raisePriority();
            SendFrame();
        });
        send_pid = sender.get_id();
        sender.detach();
        sendThreadStarted = true;
    } catch (const std::system_error&) {
        std::fputs("Unable to create sending thread...aborting\n", stderr);
        std::exit(-1);
    }

    recworkproc = XtAppAddWorkProc(app, recWorkProc, nullptr);
    XtAppMainLoop(app);
}
