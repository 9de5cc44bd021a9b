// The mode driver: banner, mode selection, the compile run's switches and help.
#pragma once

int BraskMain(int argc, char** argv);
