namespace pgmtcl { int anchor = 0; }
