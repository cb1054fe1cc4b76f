// Not compiled: texts the ASCII check must find (an escaped dash, a written-out letter), and
// one it must let through (an ANSI escape).
const char* dash = "finishing \u2014 now";
const char* letter = "café";
const char* clear = "\r\x1b[K";
