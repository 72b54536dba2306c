#pragma once

#include <QtGlobal>

// Every wait and time-out of the suite derives from here, so that one factor stretches them all
// on a slow machine (a sanitizer build, a loaded CI): ZELK_TEST_TIME_SCALE, a number >= 1. When
// it is not set, ZELK_TEST_TIME_SCALE_DEFAULT (set by CTest for the build) applies, else 1.
//
// Upper bounds for something that must happen cost nothing on a passing test, so they are
// generous. A check that something does not happen never sleeps: it waits for a later event that
// must come after (a sentinel through the same broker, a probe through the same client, or, for
// a timer that must not fire, afterDeadline()).
namespace TestTime {

// The factor read from the environment once.
double scale();

// `ms` stretched by the factor, rounded up. Short product periods and time-outs that a test sets
// to run quickly are given through this, so that a loaded machine does not run into a time-out
// on a path that must succeed.
int scaled(int ms);

// Upper bounds for something that must happen.
int signal();  // a signal that follows from a local call or one loopback exchange: 5 s
int step();    // one step through a peer (a broker round trip, a device movement): 10 s
int start();   // a peer, a broker or the program coming up and connecting: 20 s
int process(); // a whole child program run: 60 s

// How much later than due a timer may fire, or a loopback exchange may end, on a loaded machine:
// 300 ms, scaled. A duration that the code bounds is checked against its bound plus this.
int jitter();

// Bounds of a duration that a timer of `ms` decides, measured from before the timer started: a
// coarse timer may fire up to 5 % early (and a millisecond more, as clocks count whole ones), and
// late by jitter().
qint64 earliest(int ms);
qint64 latest(int ms);

// Runs the event loop until every timer of this thread that is running now with an interval of
// at most `ms` has fired, and the events those timers posted have been delivered. Timers fire in
// the order they are due whatever the load, and this one is due after them (a coarse timer may
// fire 5 % late): the barrier after which a timer-driven action that must not happen has had its
// chance. It says nothing about timers started later.
void afterDeadline(int ms);

} // namespace TestTime
