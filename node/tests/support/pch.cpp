// Anchor for the precompiled test header.
