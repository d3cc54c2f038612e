namespace pgme { int anchor = 0; }
