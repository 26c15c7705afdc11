// SPDX-License-Identifier: MIT
// os.ReadFile: usage read_go PATH N. Go has no release to time: its
// collector frees the block later.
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
