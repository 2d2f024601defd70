// The graceful end of every TCP connection the gateway closes.
#pragma once

// After the caller shut down sending: reads and discards what the peer still sends until it
// closes, seconds pass or the process is stopping. Blocks.
void WaitForSocketClose(int sock, int seconds);
// Shuts down sending, waits up to seconds (60 by default) for the peer to close, closes the
// socket. Blocks.
void CloseSocketGracefully(int sock, int seconds = 60);
