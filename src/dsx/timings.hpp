// Timings: every duration the service waits for, in one place.
//
// The defaults are the service's own; tests shorten them. Users never see this value.
#pragma once

#include <chrono>

#include "http/server_limits.hpp"

namespace dsx {

using namespace std::chrono_literals;

struct Timings {
  using Duration = std::chrono::steady_clock::duration;

  // Total time-outs of the three host-bridge clients.
  Duration queryTimeout = 20s;    // queries, job control, health probe, service-directory delete
  Duration stopTimeout = 120s;    // stopping a process
  Duration transferTimeout = 6h;  // uploads, image load, cache restore, service deploy

  Duration deviceModelStatusBound = 25s;  // all model-status queries of one device listing
  Duration podAnswerFresh = 1s;  // a pod's answer for the list and the devices is used again
  Duration podAnswerStale = 1s;  // ... and after that still shown while its successor is fetched
  Duration deviceListingKept = 10min;  // a user's pods listed, unused this long, let go
  Duration streamRetryAfter = 5s;      // told to a client refused an event stream over the limits
  Duration pipelineLimit = 6h;         // one deployment pipeline
  Duration startupLimit = 45min;       // service deploy and health wait
  Duration jobPoll = 1s;               // polling host jobs and service progress
  Duration jobCancelTimeout = 5s;      // the cancel request of an abandoned host job
  Duration uploadProgressEvery = 1s;   // at most one progress report per file while uploading
  Duration speedWindow = 5s;           // the upload's speed: moving average over this long
  Duration transferStall = 10s;        // a byte step that moved nothing this long is said to stall
  Duration healthProbe = 2s;           // between health probes
  Duration failureDetail = 5s;         // reading why a service start failed
  Duration stageDwell = 2500ms;        // minimum time a start-up stage is shown
  Duration memoryReleaseWait = 90s;    // waiting for stopped services to free memory
  Duration memoryReleasePoll = 2s;     // between the polls of that wait
  // How long a run taken up again waits for a stop it sent before the restart to land, before it
  // sends the stop again.
  Duration stopLanding = 20s;
  Duration reconcilePoll = 2s;     // between looks at a pod whose model service is in doubt
  Duration reconcileWatch = 60s;   // how long such a pod is looked at, from its first answer
  Duration serviceStatePoll = 2s;  // asking pods whether the model runs, for event streams
  Duration figureRefresh = 1s;     // a run's figures are brought up to date at least this often

  // Weather: a host call that fails for a moment (the link, the host bridge restarting, a pod
  // away) is tried again after a wait that starts here and doubles, with a jitter, up to the
  // most, for as long as the failures last no longer than the outage bound (a router's restart).
  Duration retryFirst = 1s;
  Duration retryMost = 30s;
  Duration hostOutage = 10min;
  // A download job whose bytes have not moved this long is cancelled and asked for again, at
  // most downloadRestarts times in one step.
  Duration downloadRestart = 3min;
  int downloadRestarts = 3;
  // An upload that moved no byte this long (a connection gone silent) is ended and sent again.
  Duration uploadStall = 60s;

  // What a run expects of the steps it cannot measure ahead, until a run has measured them
  // (TimeLeft): a real pod's figures, which the simulator's defaults model (docs/simulator.md).
  // The runtime image: its 3.9 GB archive from the drive to the pod over the link (7 s), then
  // imported by the pod's container engine at about 100 MB/s of archive (40 s).
  Duration expectedImage = 50s;
  Duration expectedImageWithArchive = 63s;  // ... after downloading the archive onto the drive
  Duration expectedCache = 5s;              // cache restore
  Duration expectedMemoryRelease = 5s;      // a stopped model's memory given back by the pod
  Duration expectedStartup = 50s;  // model service deploy until it answers its health check
  // The link between the home server and a pod, until a run has measured a model transfer: a
  // 5 GbE link, at what TCP carries over it.
  int64_t expectedTransferBytesPerSecond = 550'000'000;
  // How much a speed expected ahead weighs against the one a transfer measures: as much as this
  // long a measurement. The first seconds of a transfer (a slow start, a burst) then move the
  // time left a little, and a minute of measurement decides it.
  Duration expectedSpeedWeight = 10s;

  Duration requestHeaderRead = 30s;  // a caller's request header, from the start of its read
  Duration requestBodyRead = 30s;    // a caller's request body, from its first read
  Duration shutdownGrace = 3s;       // background tasks to end after they were cancelled
  Duration lingerClose = 2s;         // draining a body left unread after an early answer
  Duration answerWrite = 30s;        // a caller taking an answer, or acknowledging a stream
  Duration handlerIdle = 10s;        // a handler thread without a request, kept for the next one
  Duration acceptBackoff = 100ms;    // accepting pauses this long when descriptors run out
  Duration eventKeepAlive = 15s;     // a comment on an event stream that had nothing to send
  // Progress-only changes of one record are journaled at most once per this window (ChangeJournal).
  Duration eventCoalesce = 250ms;

  // The terminal client (vela38).
  Duration clientCall = 120s;        // one call to the service, a create's admission included
  Duration clientReconnect = 1s;     // between attempts to pick the event stream up again
  Duration clientStreamStall = 45s;  // an event stream without a byte, keep-alives included
};

// What the service's transport allows its callers.
inline http::ServerLimits transportLimits(const Timings& t) {
  return {.headerRead = t.requestHeaderRead,
          .bodyRead = t.requestBodyRead,
          .handlerIdle = t.handlerIdle,
          .lingerClose = t.lingerClose,
          .answerWrite = t.answerWrite,
          .streamIdle = t.eventKeepAlive,
          .acceptBackoff = t.acceptBackoff};
}

}  // namespace dsx
