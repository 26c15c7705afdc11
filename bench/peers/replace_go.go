// SPDX-License-Identifier: MIT
// Go's replaces for the replace benchmark (protocol in README.md):
// renameio's WriteFile and PendingFile, and the by-hand pattern
// (os.CreateTemp, Write, Sync, Close, os.Rename). renameio always syncs the
// file; for the durable promise the directory is synced here too. Its
// temporary file goes beside the target (WithTempDir), as renameio advises for
// many saves: left to itself it probes os.TempDir with a file and a rename on
// every call.
package main

import (
	"fmt"
	"os"
	"path/filepath"
	"strconv"
	"syscall"
	"time"

	"github.com/google/renameio"
)

var (
	path, dir string
	payload   []byte
	piece     int
	durable   bool
)

func syncDir() error {
	d, err := os.Open(dir)
	if err != nil {
		return err
	}
	err = d.Sync()
	if cerr := d.Close(); err == nil {
		err = cerr
	}
	return err
}

func finish(err error) error {
	if err != nil || !durable {
		return err
	}
	return syncDir()
}

func renameioWhole() error {
	return finish(renameio.WriteFile(path, payload, 0640, renameio.WithTempDir(dir)))
}

func renameioPieces() error {
	t, err := renameio.NewPendingFile(path, renameio.WithTempDir(dir), renameio.WithPermissions(0640),
		renameio.WithExistingPermissions())
	if err != nil {
		return err
	}
	defer t.Cleanup()
	for off := 0; off < len(payload); off += piece {
		end := off + piece
		if end > len(payload) {
			end = len(payload)
		}
		if _, err := t.Write(payload[off:end]); err != nil {
			return err
		}
	}
	return finish(t.CloseAtomicallyReplace())
}

func byHand() error {
	f, err := os.CreateTemp(dir, "."+filepath.Base(path)+".*")
	if err != nil {
		return err
	}
	_, err = f.Write(payload)
	if err == nil && durable {
		err = f.Sync()
	}
	if cerr := f.Close(); err == nil {
		err = cerr
	}
	if err == nil {
		err = os.Rename(f.Name(), path)
	}
	if err != nil {
		os.Remove(f.Name())
		return err
	}
	return finish(nil)
}

type method struct {
	name, promises, kinds string
	save                  func() error
}

var methods = []method{
	{"renameio", "durable", "whole", renameioWhole},
	{"renameio_pieces", "durable", "pieces", renameioPieces},
	{"go_by_hand", "durable,atomic", "whole", byHand},
}

func cpuNs() int64 {
	var u syscall.Rusage
	syscall.Getrusage(syscall.RUSAGE_SELF, &u)
	return u.Utime.Nano() + u.Stime.Nano()
}

func main() {
	if len(os.Args) == 2 && os.Args[1] == "--methods" {
		for _, m := range methods {
			fmt.Println(m.name, m.promises, m.kinds)
		}
		return
	}
	if len(os.Args) != 7 {
		fmt.Fprintln(os.Stderr, "usage: replace_go METHOD PROMISE PATH SIZE COUNT PIECE")
		os.Exit(2)
	}
	var m *method
	for i := range methods {
		if methods[i].name == os.Args[1] {
			m = &methods[i]
		}
	}
	if m == nil {
		os.Exit(3)
	}
	durable = os.Args[2] == "durable"
	path = os.Args[3]
	dir = filepath.Dir(path)
	n, _ := strconv.Atoi(os.Args[4])
	count, _ := strconv.Atoi(os.Args[5])
	piece, _ = strconv.Atoi(os.Args[6])
	if piece == 0 {
		piece = n + 1
	}
	payload = make([]byte, n)
	for i := range payload {
		payload[i] = 'z'
	}
	if err := m.save(); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	mark := os.Getenv("ZV_BENCH_MARK") != ""
	times := make([]int64, count)
	cpu, wall := cpuNs(), time.Now()
	for i := range times {
		if mark {
			syscall.Close(-1)
		}
		t := time.Now()
		if err := m.save(); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		times[i] = time.Since(t).Nanoseconds()
		if mark {
			syscall.Close(-1)
		}
	}
	total, cpuTotal := time.Since(wall).Nanoseconds(), cpuNs()-cpu
	for _, t := range times {
		fmt.Println(t)
	}
	fmt.Println("total", total, cpuTotal)
}
