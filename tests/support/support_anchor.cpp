// Keeps the support library non-empty while no builder is present.
namespace pgm_test_support { int anchor = 0; }
