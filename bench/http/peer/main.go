// The peer of the load figures: a plain net/http service answering GET
// /health with the same body and type as zuv41.
package main

import (
	"net/http"
	"os"
)

func main() {
	body := []byte("{\"status\":\"ok\",\"version\":\"2.0.0\"}\n")
	http.HandleFunc("/health", func(w http.ResponseWriter, r *http.Request) {
		w.Header().Set("Content-Type", "application/json")
		w.Write(body)
	})
	if err := http.ListenAndServe(os.Args[1], nil); err != nil {
		os.Exit(1)
	}
}
