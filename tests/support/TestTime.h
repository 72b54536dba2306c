#pragma once

// Every wait and time-out of the suite derives from here, so that one factor stretches them all
// on a slow machine (a sanitizer build, a loaded CI): ZELK_TEST_TIME_SCALE, a number >= 1,
// default 1. Upper bounds only: a passing test never waits one out, so generous values cost
// nothing. A check that something does not happen never sleeps; it waits for a later event that
// must come after (see the barriers of the peers).
namespace TestTime {

// The factor read from the environment once.
double scale();

// `ms` stretched by the factor, rounded up.
int scaled(int ms);

// Upper bounds for something that must happen.
int signal();  // a signal that follows from a local call or one loopback exchange: 5 s
int step();    // one step through a peer (a broker round trip, a device movement): 10 s
int start();   // a peer, a broker or the program coming up and connecting: 20 s
int process(); // a whole child program run: 60 s

} // namespace TestTime
