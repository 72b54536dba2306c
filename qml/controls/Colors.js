.pragma library

// Colours shared by the screens and the maintenance pages.
var darkBlue = "#112D63"
var plate = "#333333"
var green = "#41b987"
var red = "#db4a37"
var amber = "#F0A020"
var grey = "#9E9E9E"
var spinner = "#009FDF"

// A self-test result: not tested, passed, failed, or anything else (e.g. missing).
function result(text) {
    if (text === undefined || text === null || text === "")
        return grey
    if (text === "OK")
        return green
    if (text === "ERROR")
        return red
    return amber
}
