namespace pgm_platform { int anchor = 0; }
