// Compiled only to produce the precompiled test headers.
