// SPDX-License-Identifier: MIT
// std::fs::read: usage read_rust PATH N
use std::time::Instant;

fn main() {
    let args: Vec<String> = std::env::args().collect();
    let n: usize = args[2].parse().unwrap();
    for _ in 0..n {
        let t = Instant::now();
        let data = std::fs::read(&args[1]).unwrap();
        let ns = t.elapsed().as_nanos();
        std::hint::black_box(&data);
        drop(data);
        println!("{}", ns);
    }
}
