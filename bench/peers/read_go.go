// SPDX-License-Identifier: MIT
// os.ReadFile: usage read_go PATH N [WARM]. Go has no release to time: its
// collector frees the block later. WARM is loaded once first, untimed.
package main

import (
	"fmt"
	"os"
	"runtime"
	"strconv"
	"time"
)

func main() {
	n, _ := strconv.Atoi(os.Args[2])
	if len(os.Args) == 4 {
		if _, err := os.ReadFile(os.Args[3]); err != nil {
			os.Exit(1)
		}
	}
	for i := 0; i < n; i++ {
		t := time.Now()
		data, err := os.ReadFile(os.Args[1])
		ns := time.Since(t).Nanoseconds()
		if err != nil {
			os.Exit(1)
		}
		runtime.KeepAlive(data)
		fmt.Println(ns)
	}
}
