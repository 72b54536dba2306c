.pragma library

// Four decimal numbers 0 to 255 without leading zeros, dots between them.
var pattern = /^((25[0-5]|(2[0-4]|1\d|[1-9]|)\d)\.?\b){4}$/

// An empty text counts as valid: the field is optional.
function isValid(text) {
    return text === "" || pattern.test(text)
}
