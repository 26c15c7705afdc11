// SPDX-License-Identifier: MIT
// io.ReadAll of standard input: usage read_stdin_go. Prints the time of the
// read in ns; Go's collector frees the block later.
package main

import (
	"fmt"
	"io"
	"os"
	"runtime"
	"time"
)

func main() {
	t := time.Now()
	data, err := io.ReadAll(os.Stdin)
	ns := time.Since(t).Nanoseconds()
	if err != nil {
		os.Exit(1)
	}
	runtime.KeepAlive(data)
	fmt.Println(ns)
}
