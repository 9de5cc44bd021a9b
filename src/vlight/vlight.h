#pragma once

// Entry of the run; argv[0] is the mode switch itself.
int VLightMain(int argc, char** argv);
