/*
 * Entry point; run never returns, so main needs no return.
 */
#include "app/startup.hpp"

int main(int argc, char** argv) { tarnwick_gui::run(argc, argv); }
